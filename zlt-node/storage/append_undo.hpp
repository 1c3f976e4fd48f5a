#pragma once
// The undo record of an append to the chain file.
//
// An append overwrites the file's closing bytes with the new blocks' text and
// a new closing. Before the file is touched, what it takes to put the old end
// back (the file's identity, its old length and the bytes overwritten) is
// written to a small record beside it and made durable, directory entry
// included; only then is the file written and synced, and only then is the
// record removed. Whoever finds a record that applies to the file (a start-up
// after a crash, or the append itself when its write failed) puts the old end
// back: the file then holds the chain as it was before the append, whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fd.hpp"
#include "files.hpp"

namespace zlt_node {

struct AppendUndo {
    FileIdentity file;          // the chain file appended to
    std::uint64_t length = 0;   // its length before the append
    std::string overwritten;    // its last bytes before the append, which the append replaced

    bool operator==(const AppendUndo&) const = default;
};

/// Where the record of appends to `target` (the chain file, links resolved) lives.
std::string undo_record_path(const std::string& target);

/// Writes the record and makes it durable, its directory entry included.
std::expected<void, std::string> write_undo_record(const std::string& target, const AppendUndo& undo);

/// The record beside `target`: nothing when there is none, and nothing for
/// a record that was cut short (a crash while it was written, before the
/// file was touched).
std::expected<std::optional<AppendUndo>, std::string> read_undo_record(const std::string& target);

/// Removes the record, durably. No record is no error.
std::expected<void, std::string> remove_undo_record(const std::string& target);

/// True when the record was made for the file open as `file` (and not, say,
/// for a file replaced since) and the file still reaches its old end.
bool undo_applies_to(const AppendUndo& undo, const FileFacts& file);

/// Puts the old end back into the open chain file and syncs it.
std::expected<void, std::string> apply_undo(const UniqueFd& file, const AppendUndo& undo);

/// The text of a record, and a record from its text (nothing when the text
/// is not a whole record).
std::string undo_record_text(const AppendUndo& undo);
std::optional<AppendUndo> parse_undo_record(std::string_view text);

}  // namespace zlt_node
