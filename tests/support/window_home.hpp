// Every window test program runs with a home of its own: before main, HOME
// and the XDG cache, data, config and state folders point into a fresh
// temporary folder, and the web engine's folders are fixed there before any
// test can move XDG_DATA_HOME. The folder is removed once the program and the
// web engine's processes, which outlive its windows, have all ended.
//
// tests/CMakeLists.txt links window_home.cpp into every *_window_test
// program; a test includes this header only to learn where the home is.
#pragma once

#include <filesystem>

namespace test_support {

// The program's temporary home (tolvane-window-XXXXXX under the system's
// temporary folder).
const std::filesystem::path& window_home();

}  // namespace test_support
