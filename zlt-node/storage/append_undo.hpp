#pragma once
// The undo record of an append to the chain file.
//
// An append overwrites the file's closing bytes with the new blocks' text and
// a new closing. Before the file is touched, what it takes to put the old end
// back (the file's identity, its old length and the bytes overwritten) is
// written to a small record beside it and made durable, directory entry
// included; only then is the file written and synced, and only then is the
// record removed.
//
// The record also says what the file holds once the append is done (its
// length and a hash of the text written) and what it holds just before the
// bytes the append replaces (a hash of them). So whoever finds a record (a
// start-up after a crash, a reader beside the node) can tell an append that
// was written whole, which stays, from one cut short, whose old end is put
// back, and from a record that is not about this file's last append at all,
// which must never change the file.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "zlt_core/types.hpp"

namespace zlt_node {

/// What the file holds around an append: the proof that a record is about it.
struct AppendCheck {
    std::uint64_t length_after = 0;   // the file's length once the append is written
    zlt_core::Hash32 written{};       // SHA-256 of the bytes from the old end kept to `length_after`
    std::uint64_t before_length = 0;  // how many bytes just before the old end kept are hashed
    zlt_core::Hash32 before{};        // SHA-256 of those bytes

    bool operator==(const AppendCheck&) const = default;
};

struct AppendUndo {
    FileIdentity file;         // the chain file appended to
    std::uint64_t length = 0;  // its length before the append
    std::string overwritten;   // its last bytes before the append, which the append replaced
    /// Nothing in a record of the older form, which carried no check.
    std::optional<AppendCheck> check;

    /// Where the bytes the append keeps end: the old length less the bytes it replaced.
    std::uint64_t end_kept() const { return length - overwritten.size(); }

    bool operator==(const AppendUndo&) const = default;
};

/// The record of appending `text` in place of the last `overwritten` bytes
/// of the file open as `file` (of identity and length in `facts`); reads the
/// bytes before them, which the record's check covers.
std::expected<AppendUndo, std::string> undo_for_append(const UniqueFd& file, const FileFacts& facts,
                                                       std::string_view overwritten, std::string_view text);

/// Where the record of appends to `target` (the chain file, links resolved) lives.
std::string undo_record_path(const std::string& target);

/// Writes the record and makes it durable, its directory entry included.
std::expected<void, std::string> write_undo_record(const std::string& target, const AppendUndo& undo);

/// What the record file beside the chain file holds: a record, or what stands
/// in its place.
struct NoUndoRecord {};
/// A record cut short by a crash while it was written: the file was not touched yet.
struct UndoRecordCutShort {};
/// A whole line that is no record.
struct NotAnUndoRecord {};
using UndoRecordFile = std::variant<NoUndoRecord, UndoRecordCutShort, NotAnUndoRecord, AppendUndo>;

/// The record beside `target`.
std::expected<UndoRecordFile, std::string> read_undo_record(const std::string& target);

/// Removes the record, durably. No record is no error.
std::expected<void, std::string> remove_undo_record(const std::string& target);

/// What a record is to the file it was found beside.
struct UndoVerdict {
    enum class Kind {
        finished,       // the file holds the whole append: it stays
        cut_short,      // the append began and did not end: its old end goes back
        not_this_file,  // the record is not about this file's last append: the file stays as it is
    };
    Kind kind;
    std::string why;  // for not_this_file
};

/// Reads `size` bytes of the file at `offset`.
using ReadAt = std::function<std::expected<std::string, std::string>(std::uint64_t size, std::uint64_t offset)>;

/// Judges `undo` against the file of `facts`, whose bytes `read_at` reads.
/// A record of the older form is never applied: it carries nothing to check it by.
UndoVerdict judge_undo(const AppendUndo& undo, const FileFacts& facts, const ReadAt& read_at);

/// Puts the old end back into the open chain file and syncs it.
std::expected<void, std::string> apply_undo(const UniqueFd& file, const AppendUndo& undo);

/// The text of a record, and a record from its text (nothing when the text
/// is not a whole record, of either form).
std::string undo_record_text(const AppendUndo& undo);
std::optional<AppendUndo> parse_undo_record(std::string_view text);

}  // namespace zlt_node
