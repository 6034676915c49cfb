// The chat client's entries in the event log.
#include "core/chat/tessarine/acp_client.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::tessarine {

namespace {

// Both public functions end here, so the id, the time and the Agent category are set in one place
// and a caller cannot choose them.
void send_entry(const LogSender& log, models::LogLevel level, std::string message, bool ephemeral) {
  // A send without receivers drops the entry; nothing to report.
  (void)log.send(models::LoggedEvent{.id = uuid::new_v4(),
                                                             .timestamp = time::now(),
                                                             .category = models::LogCategory::Agent,
                                                             .level = level,
                                                             .message = std::move(message),
                                                             .ephemeral = ephemeral});
}

}  // namespace

// Takes the level from the caller and marks the entry as not ephemeral.
void emit_log(const LogSender& log, models::LogLevel level, std::string message) {
  send_entry(log, level, std::move(message), false);
}

// The level is fixed at Info, so a warning or an error has to go through emit_log. The flag is
// only passed along; nothing here treats the entry differently.
void emit_log_ephemeral(const LogSender& log, std::string message) {
  send_entry(log, models::LogLevel::Info, std::move(message), true);
}

}  // namespace core::tessarine
