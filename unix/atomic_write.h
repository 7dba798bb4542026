#pragma once

#include <string>
#include <string_view>

namespace velmorbase {

// Replaces the file at `path` with exactly the bytes of `data`, so that any
// reader opening `path` sees either the old content or the new, never a part.
//
// The data goes to a new file "<path>.XXXXXX" in the same directory, which
// is written in full, given mode 0644 (whatever the umask), flushed to disk
// and then renamed over `path`; the directory is flushed after that so the
// rename survives a crash too. The result is a new file owned by the caller:
// the old file's owner and mode are not kept, and a symbolic link at `path`
// is itself replaced, not followed.
//
// Throws std::runtime_error naming the failing call, its paths and the
// system's error text, e.g. "rename(/x/y.AbC12x, /x/y) failed: Is a
// directory". If anything fails before the rename, `path` is untouched and
// the temporary file is removed. The only failure after the rename is
// flushing the directory; the message then says the file was replaced.
void write_file_atomically(const std::string& path, std::string_view data);

}  // namespace velmorbase
