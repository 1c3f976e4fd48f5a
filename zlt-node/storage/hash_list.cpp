/*
 * Builds, writes and checks the list of block hashes. of_chain hashes each block header in height
 * order. text() renders the header line, the count line, one hex line per hash and a SHA-256 of
 * their bytes. parse() reads that layout back strictly and refuses any deviation with a reason.
 * read_hash_list and write_hash_list connect the two to the file system; the writer goes through a
 * synced temporary file that is then renamed into place.
 */
#include "storage/hash_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "zlt_core/decimal.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/hex.hpp"

namespace zlt_node {
namespace {

// The count and digest lines each begin with their prefix, ending in the space before the value;
// every hash in the text is 64 lower-case hex digits.
constexpr std::string_view kCountPrefix = "count ";
constexpr std::string_view kDigestPrefix = "sha256 ";
constexpr std::size_t kHexDigits = 64;

// Hashes the raw bytes of the list in height order, 32 bytes per hash, so two hashes swapped or
// one dropped give another digest.
zlt_core::Hash32 digest_of(const std::vector<zlt_core::Hash32>& hashes) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hashes.size() * sizeof(zlt_core::Hash32));
    for (const zlt_core::Hash32& hash : hashes) bytes.insert(bytes.end(), hash.begin(), hash.end());
    return zlt_core::sha256(bytes);
}

// Lines one at a time; a text that does not end with a line feed has a last
// line that is cut, which next() reports as none.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}

    std::optional<std::string_view> next() {
        const std::size_t end = rest_.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
        ++number_;
        return line;
    }
    bool at_end() const { return rest_.empty(); }
    std::size_t number() const { return number_; }

private:
    std::string_view rest_;
    std::size_t number_ = 0;
};

std::optional<std::uint64_t> count_of(std::string_view line) {
    if (!line.starts_with(kCountPrefix)) return std::nullopt;
    return zlt_core::parse_decimal(line.substr(kCountPrefix.size()), {});
}

}  // namespace

HashList HashList::of_chain(const zlt_core::Chain& chain) {
    std::vector<zlt_core::Hash32> hashes;
    hashes.reserve(chain.blocks.size());
    for (const zlt_core::Block& block : chain.blocks) hashes.push_back(zlt_core::hash_block_header(block.header));
    return HashList(std::move(hashes));
}

std::expected<HashList, std::string> HashList::parse(std::string_view text) {
    using Refusal = std::unexpected<std::string>;
    Lines lines(text);
    const auto header = lines.next();
    if (!header || *header != kHashListHeader) {
        // A header that names this format with another version gets its own message, showing what
        // follows the first space, e.g. "2" for "zelta-block-hashes 2".
        if (header && header->starts_with("zelta-block-hashes ")) {
            return Refusal(fmt::format("format version {} is not known (expected \"{}\")",
                                       header->substr(header->find(' ') + 1), kHashListHeader));
        }
        return Refusal(fmt::format("not a list of block hashes (the first line is not \"{}\")", kHashListHeader));
    }
    const auto count_line = lines.next();
    const auto count = count_line ? count_of(*count_line) : std::nullopt;
    if (!count) return Refusal("line 2 is not \"count <N>\"");
    // The count comes from the file: the text's own length bounds what is reserved.
    if (*count > text.size() / (kHexDigits + 1)) {
        return Refusal(fmt::format("the file is cut short: it cannot hold the {} hashes it counts", *count));
    }

    std::vector<zlt_core::Hash32> hashes;
    hashes.reserve(*count);
    for (std::uint64_t height = 0; height < *count; ++height) {
        const auto line = lines.next();
        if (!line) return Refusal(fmt::format("the file is cut short: it ends after {} of {} hashes", height, *count));
        const auto hash = zlt_core::hash_from_lower_hex(*line);
        if (!hash) {
            return Refusal(fmt::format("line {} is not a hash of 64 lower-case hex digits", lines.number()));
        }
        hashes.push_back(*hash);
    }
    // The digest is compared only after every hash line has parsed, and trailing text is looked
    // for only after the digest matches, so a faulty file reports the first fault met in that
    // order.
    const auto digest_line = lines.next();
    if (!digest_line) return Refusal(fmt::format("the file is cut short: it ends before its sha256 line"));
    const auto digest = digest_line->starts_with(kDigestPrefix)
                            ? zlt_core::hash_from_lower_hex(digest_line->substr(kDigestPrefix.size()))
                            : std::nullopt;
    if (!digest) return Refusal(fmt::format("line {} is not \"sha256 <64 hex digits>\"", lines.number()));
    if (*digest != digest_of(hashes)) return Refusal("the hashes do not match the file's sha256: it is damaged");
    if (!lines.at_end()) return Refusal("more text follows the sha256 line");
    return HashList(std::move(hashes));
}

std::string HashList::text() const {
    std::string text;
    // A rough size: the longest line, the sha256 one, is 7 + 64 + 1 = 72 bytes, and the header and
    // count lines fit in the three extra slots.
    text.reserve((hashes_.size() + 3) * (kHexDigits + 8));
    text += fmt::format("{}\n{}{}\n", kHashListHeader, kCountPrefix, hashes_.size());
    for (const zlt_core::Hash32& hash : hashes_) {
        text += zlt_core::to_lower_hex(hash);
        text += '\n';
    }
    text += fmt::format("{}{}\n", kDigestPrefix, zlt_core::to_lower_hex(digest_of(hashes_)));
    return text;
}

std::expected<HashList, std::string> read_hash_list(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    return HashList::parse(*text);
}

std::expected<void, std::string> write_hash_list(const std::string& path, const HashList& list) {
    const std::string temporary = path + ".tmp";
    constexpr mode_t kNewFileMode = 0666;  // less the file-creation mask
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
    if (!file.valid()) return last_os_error();
    // From here on, every early return removes the temporary file; release() after the rename
    // stops that, since the temporary name then no longer exists.
    RemoveUnlessReleased cleanup(temporary);
    if (auto written = write_all_at(file.fd(), list.text(), 0); !written) return written;
    if (::fsync(file.fd()) != 0) return last_os_error();
    // Closing is checked too, because the system may report a write error only then. The rename
    // replaces `path` in one step, so a reader sees either the old list or the new one.
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return last_os_error();
    cleanup.release();
    // Syncing the directory makes the rename itself survive a crash.
    return sync_directory(directory_of(path));
}

}  // namespace zlt_node
