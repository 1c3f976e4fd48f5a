/*
 * Maps the three known statuses to their HTTP/1.1 status lines; every other code falls through to
 * the 500 line.
 */
#include "protocols/http_status.hpp"

namespace zlt_node::http {

std::string_view status_line(std::uint16_t status) {
    switch (status) {
        case kOk: return "HTTP/1.1 200 OK";
        case kBadRequest: return "HTTP/1.1 400 Bad Request";
        case kNotFound: return "HTTP/1.1 404 Not Found";
        default: return "HTTP/1.1 500 Internal Server Error";
    }
}

}  // namespace zlt_node::http
