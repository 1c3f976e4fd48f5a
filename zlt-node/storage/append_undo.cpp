/*
 * Builds, stores, reads and acts on the undo record of one append to the chain file.
 * undo_for_append fills the record with the file's old end and its check: a hash of the text to be
 * written and a hash of up to kBeforeCovered bytes before the end kept. write_undo_record makes
 * that one-line text durable before the caller touches the file, and remove_undo_record ends it
 * once the append is synced. After a crash, read_undo_record sorts what it finds beside the file,
 * judge_undo sets a found record against the file's facts and bytes, and apply_undo restores the
 * old end only for a cut-short append.
 */
#include "storage/append_undo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "zlt_core/decimal.hpp"
#include "zlt_core/hashing.hpp"
#include "zlt_core/hex.hpp"
#include "zlt_core/pretty_chain_layout.hpp"

namespace zlt_node {
namespace {

constexpr std::string_view kRecordSuffix = ".undo";
constexpr mode_t kRecordMode = 0666;  // less the file-creation mask, applied by open()
// The record's one line; a record without its final line feed was cut short.
constexpr std::string_view kHeading = "zeltad append undo:";
// How much of the file just before an append its record's check covers: the
// end of the last block, which no other block's text shares.
constexpr std::uint64_t kBeforeCovered = 4096;

// "name=value" with a decimal value, at the start of `text`; the rest follows.
template <class Unsigned>
bool take_number(std::string_view& text, std::string_view name, Unsigned& out) {
    // The emptiness test keeps the index in bounds, and the parse is capped at the field type's
    // maximum, so a number too large for the field is refused rather than cut down; for "length=12
    // ..." it stores 12 and leaves " ...".
    if (!text.starts_with(name) || text.substr(name.size()).empty() || text[name.size()] != '=') return false;
    text.remove_prefix(name.size() + 1);
    const auto number = zlt_core::parse_decimal_prefix(text, {.max = std::numeric_limits<Unsigned>::max()});
    if (!number) return false;
    out = static_cast<Unsigned>(number->value);
    text.remove_prefix(number->length);
    return true;
}

bool take_literal(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// "name=<64 hex digits>" at the start of `text`.
bool take_hash(std::string_view& text, std::string_view name, zlt_core::Hash32& out) {
    constexpr std::size_t kDigits = 2 * std::tuple_size_v<zlt_core::Hash32>;
    // Only lowercase digits are read, matching what undo_record_text writes with to_lower_hex.
    if (!take_literal(text, name) || !take_literal(text, "=") || text.size() < kDigits) return false;
    const auto hash = zlt_core::hash_from_lower_hex(text.substr(0, kDigits));
    if (!hash) return false;
    out = *hash;
    text.remove_prefix(kDigits);
    return true;
}

zlt_core::Hash32 sha256_of(std::string_view bytes) {
    return zlt_core::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

std::string undo_record_path(const std::string& target) { return target + std::string(kRecordSuffix); }

// The fields must stay in this order with single spaces between them, since parse_undo_record
// takes them one by one in exactly this sequence; the check fields are written only when the
// record has a check.
std::string undo_record_text(const AppendUndo& undo) {
    std::string text = fmt::format("{} device={} inode={} length={} overwritten={}", kHeading, undo.file.device,
                                   undo.file.inode, undo.length, zlt_core::to_lower_hex(undo.overwritten));
    if (undo.check) {
        text += fmt::format(" length_after={} written={} before_length={} before={}", undo.check->length_after,
                            zlt_core::to_lower_hex(undo.check->written), undo.check->before_length,
                            zlt_core::to_lower_hex(undo.check->before));
    }
    text += '\n';
    return text;
}

std::optional<AppendUndo> parse_undo_record(std::string_view text) {
    AppendUndo undo;
    const bool parsed = take_literal(text, kHeading) && take_literal(text, " ") &&
                        take_number(text, "device", undo.file.device) && take_literal(text, " ") &&
                        take_number(text, "inode", undo.file.inode) && take_literal(text, " ") &&
                        take_number(text, "length", undo.length) && take_literal(text, " overwritten=");
    if (!parsed || !text.ends_with('\n')) return std::nullopt;
    // The overwritten hex ends at the next space, or when there is none (the older form), just
    // before the final line feed, which min picks over npos.
    const std::size_t hex_end = std::min(text.find(' '), text.size() - 1);
    auto overwritten = zlt_core::bytes_from_lower_hex(text.substr(0, hex_end));
    // An overwritten part longer than the old length would make end_kept() wrap around below zero.
    if (!overwritten || overwritten->size() > undo.length) return std::nullopt;
    undo.overwritten = std::move(*overwritten);
    text.remove_prefix(hex_end);
    if (text == "\n") return undo;  // the older form ends here

    AppendCheck check;
    const bool checked = take_number(text, " length_after", check.length_after) &&
                         take_hash(text, " written", check.written) &&
                         take_number(text, " before_length", check.before_length) &&
                         take_hash(text, " before", check.before) && text == "\n";
    // These bounds keep the offsets that judge_undo derives (end_kept less before_length,
    // length_after less end_kept) from going below zero.
    if (!checked || check.length_after < undo.length || check.before_length > undo.end_kept()) return std::nullopt;
    undo.check = check;
    return undo;
}

std::expected<void, std::string> write_undo_record(const std::string& target, const AppendUndo& undo) {
    const std::string path = undo_record_path(target);
    // O_TRUNC lets a stale record be replaced whole; the record is synced and then its directory,
    // so both the text and the name survive a crash before the chain file is written.
    UniqueFd record(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRecordMode));
    if (!record.valid()) return last_os_error();
    if (auto written = write_all(record.fd(), undo_record_text(undo)); !written) return written;
    if (::fsync(record.fd()) != 0) return last_os_error();
    if (auto closed = record.close(); !closed) return closed;
    return sync_directory(directory_of(path));
}

std::expected<UndoRecordFile, std::string> read_undo_record(const std::string& target) {
    UniqueFd record(::open(undo_record_path(target).c_str(), O_RDONLY | O_CLOEXEC));
    if (!record.valid()) {
        // A missing record is the normal state between appends, not an error; errno is tested
        // straight after open, before any other call can change it.
        if (errno == ENOENT) return NoUndoRecord{};
        return last_os_error();
    }
    auto text = read_file_to_end(record);
    if (!text) return std::unexpected(text.error());
    // The whole file must parse as one record, so any text after the line feed makes it no record.
    if (auto undo = parse_undo_record(*text)) return std::move(*undo);
    // The record is one line written at once: without its line feed, a crash
    // cut it short before the file was touched.
    if (!text->ends_with('\n')) return UndoRecordCutShort{};
    return NotAnUndoRecord{};
}

std::expected<void, std::string> remove_undo_record(const std::string& target) {
    const std::string path = undo_record_path(target);
    if (::unlink(path.c_str()) != 0) {
        // An absent record counts as removed, so the call can be repeated after a failure.
        if (errno == ENOENT) return {};
        return last_os_error();
    }
    return sync_directory(directory_of(path));
}

std::expected<AppendUndo, std::string> undo_for_append(const UniqueFd& file, const FileFacts& facts,
                                                       std::string_view overwritten, std::string_view text) {
    AppendUndo undo{
        .file = facts.identity, .length = facts.size, .overwritten = std::string(overwritten), .check = std::nullopt};
    // At most kBeforeCovered bytes, fewer for a short file: with end_kept 10000 the hash covers
    // bytes 5904 to 9999; with end_kept 100 it covers bytes 0 to 99.
    const std::uint64_t covered = std::min(kBeforeCovered, undo.end_kept());
    const auto before = read_exactly_at(file.fd(), covered, undo.end_kept() - covered);
    if (!before) return std::unexpected(before.error());
    // The append writes `text` starting at end_kept, so that sum is the file's expected length
    // once the append is done.
    undo.check = AppendCheck{.length_after = undo.end_kept() + text.size(),
                             .written = sha256_of(text),
                             .before_length = covered,
                             .before = sha256_of(*before)};
    return undo;
}

UndoVerdict judge_undo(const AppendUndo& undo, const FileFacts& facts, const ReadAt& read_at) {
    const auto not_this_file = [](std::string why) {
        return UndoVerdict{UndoVerdict::Kind::not_this_file, std::move(why)};
    };
    // Cheap checks on facts come first; file bytes are read only once identity, the restored bytes
    // and the length range all fit.
    if (!undo.check) return not_this_file("a record of an older form, which cannot be checked against the file");
    const AppendCheck& check = *undo.check;
    if (!facts.regular || facts.identity != undo.file) return not_this_file("it is about another file");
    // The node's appends replace the closing and nothing else; putting back
    // anything but the closing would leave a file that does not parse.
    if (undo.overwritten != zlt_core::pretty_chain::kClosing) {
        return not_this_file("the bytes it would put back are not the closing of a chain file");
    }
    if (facts.size < undo.end_kept()) return not_this_file("the file is shorter than the part the append kept");
    if (facts.size > check.length_after) return not_this_file("the file is longer than that append left it");
    // read_at takes the size first and the offset second.
    const auto before = read_at(check.before_length, undo.end_kept() - check.before_length);
    if (!before || sha256_of(*before) != check.before) {
        return not_this_file("the file's bytes before that append are not the ones it was made for");
    }
    // An append counts as finished only when the file has exactly the expected length and the
    // bytes written hash as recorded; a file between end_kept and length_after long, or of full
    // length with other bytes, is cut short.
    if (facts.size == check.length_after) {
        const auto written = read_at(check.length_after - undo.end_kept(), undo.end_kept());
        if (written && sha256_of(*written) == check.written) return {UndoVerdict::Kind::finished, {}};
    }
    return {UndoVerdict::Kind::cut_short, {}};
}

std::expected<void, std::string> apply_undo(const UniqueFd& file, const AppendUndo& undo) {
    const std::uint64_t end_kept = undo.length - undo.overwritten.size();
    // The old bytes go back at end_kept, then truncation drops whatever the append wrote beyond
    // the old length, leaving exactly `length` bytes; removing the record is left to the caller,
    // after this sync.
    if (auto written = write_all_at(file.fd(), undo.overwritten, end_kept); !written) return written;
    if (::ftruncate(file.fd(), static_cast<off_t>(undo.length)) != 0) return last_os_error();
    if (::fdatasync(file.fd()) != 0) return last_os_error();
    return {};
}

}  // namespace zlt_node
