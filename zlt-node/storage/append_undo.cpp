#include "append_undo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace zlt_node {
namespace {

constexpr std::string_view kRecordSuffix = ".undo";
constexpr mode_t kRecordMode = 0666;  // less the file-creation mask, applied by open()
// The record's one line; a record without its final line feed was cut short.
constexpr std::string_view kHeading = "zeltad append undo:";

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string to_hex(std::string_view bytes) {
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        hex.push_back(kHexDigits[value >> 4]);
        hex.push_back(kHexDigits[value & 0xF]);
    }
    return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const std::size_t high = kHexDigits.find(hex[at]);
        const std::size_t low = kHexDigits.find(hex[at + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// "name=value" with a decimal value, at the start of `text`; the rest follows.
template <class Unsigned>
bool take_number(std::string_view& text, std::string_view name, Unsigned& out) {
    if (!text.starts_with(name) || text.substr(name.size()).empty() || text[name.size()] != '=') return false;
    text.remove_prefix(name.size() + 1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool take_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

}  // namespace

std::string undo_record_path(const std::string& target) { return target + std::string(kRecordSuffix); }

std::string undo_record_text(const AppendUndo& undo) {
    return fmt::format("{} device={} inode={} length={} overwritten={}\n", kHeading, undo.file.device,
                       undo.file.inode, undo.length, to_hex(undo.overwritten));
}

std::optional<AppendUndo> parse_undo_record(std::string_view text) {
    AppendUndo undo;
    std::string_view hex;
    const bool parsed = take_literal(text, kHeading) && take_literal(text, " ") &&
                        take_number(text, "device", undo.file.device) && take_literal(text, " ") &&
                        take_number(text, "inode", undo.file.inode) && take_literal(text, " ") &&
                        take_number(text, "length", undo.length) && take_literal(text, " overwritten=");
    if (!parsed || !text.ends_with('\n')) return std::nullopt;
    hex = text.substr(0, text.size() - 1);
    auto overwritten = from_hex(hex);
    if (!overwritten || overwritten->size() > undo.length) return std::nullopt;
    undo.overwritten = std::move(*overwritten);
    return undo;
}

std::expected<void, std::string> write_undo_record(const std::string& target, const AppendUndo& undo) {
    const std::string path = undo_record_path(target);
    UniqueFd record(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRecordMode));
    if (!record.valid()) return last_os_error();
    if (auto written = write_all(record.fd(), undo_record_text(undo)); !written) return written;
    if (::fsync(record.fd()) != 0) return last_os_error();
    if (auto closed = record.close(); !closed) return closed;
    return sync_directory(directory_of(path));
}

std::expected<std::optional<AppendUndo>, std::string> read_undo_record(const std::string& target) {
    UniqueFd record(::open(undo_record_path(target).c_str(), O_RDONLY | O_CLOEXEC));
    if (!record.valid()) {
        if (errno == ENOENT) return std::optional<AppendUndo>();
        return last_os_error();
    }
    auto text = read_file_to_end(record);
    if (!text) return std::unexpected(text.error());
    return parse_undo_record(*text);
}

std::expected<void, std::string> remove_undo_record(const std::string& target) {
    const std::string path = undo_record_path(target);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return last_os_error();
    }
    return sync_directory(directory_of(path));
}

bool undo_applies_to(const AppendUndo& undo, const FileFacts& file) {
    return file.regular && file.identity == undo.file && file.size >= undo.length - undo.overwritten.size();
}

std::expected<void, std::string> apply_undo(const UniqueFd& file, const AppendUndo& undo) {
    const std::uint64_t end_kept = undo.length - undo.overwritten.size();
    if (auto written = write_all_at(file.fd(), undo.overwritten, end_kept); !written) return written;
    if (::ftruncate(file.fd(), static_cast<off_t>(undo.length)) != 0) return last_os_error();
    if (::fdatasync(file.fd()) != 0) return last_os_error();
    return {};
}

}  // namespace zlt_node
