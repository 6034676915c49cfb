// The shell's public interface in one include.
#pragma once

#include "vorel/app/app.hpp"
#include "vorel/app/main_thread.hpp"
#include "vorel/app/resolver.hpp"
#include "vorel/app/state_map.hpp"
#include "vorel/context.hpp"
#include "vorel/plugins/plugin.hpp"
#include "vorel/window/window.hpp"
