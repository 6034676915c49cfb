/*
 * Offers the About facts to the pages as one command without arguments, answered directly rather
 * than through a task.
 */
#include "services/about/about.hpp"

namespace app::about {

namespace {

nlohmann::ordered_json get_about_info_command(const commands::Call&) { return get_about_info(); }

constexpr commands::Command kCommands[] = {
    {.name = "get_about_info", .at_once = get_about_info_command},
};

}  // namespace

commands::CommandList commands() { return kCommands; }

}  // namespace app::about
