// The chat's sessions as the chat page lists, reopens, reads and deletes
// them. Where they live depends on the selected agent backend: the in-VM
// agent keeps its chats and offers them through its web API; a local adapter
// is asked over the live ACP connection ("session/list"), and its
// transcripts are files under ~/.claude/projects.
//
//   switch_chat_session {label}            null; "clear", then the client reopens that session
//   delete_chat_session {sessionKey}       true when something was deleted
//   load_chat_session_history {sessionKey} {"chat_id", "session_key", "messages"} (web API only)
//   list_chat_sessions                     {"sessions": [ChatSessionSummary...], "active_label"}
//
// Failure texts: "session/list failed: {}", "Session history isn't available
// when the {} backend is active.", "read ~/.claude/projects: {}",
// "remove {}: {}", "invalid session key", and the web API client's and the
// switch's own texts unchanged.
#pragma once

#include <optional>
#include <string>

#include "foundation/commands/command.hpp"
#include "chat/tessarine/tessarine.hpp"

namespace app::agent {

// The saved session id of the chat (its session-id file, trimmed), or
// nothing. Blocking (a small file read).
std::optional<std::string> read_active_session_label(const tessarine::TessarineAppState& state);

// Deletes `key`.jsonl in every directory under $HOME/.claude/projects
// (following links; "/" when HOME is unset or empty); true when at least one file
// went. A key that could name something else ("", ".", "..", one holding "/"
// or NUL) is refused with "invalid session key" before anything is touched.
// Throws core::Error "read ~/.claude/projects: {os error}" when the directory
// cannot be listed, "remove {path}: {os error}" at the first failed removal
// (earlier ones stand). Blocking.
bool delete_acp_session_files(const std::string& key);

// The four commands above.
commands::CommandList chat_session_commands();

}  // namespace app::agent
