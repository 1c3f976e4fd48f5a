// Compiled against one layer of the node with a header from the layer above
// it. The build must refuse it: a layer sees only its own folder and the
// layers below.
#include LAYER_ABOVE_HEADER
