// Links out of the window: the maker's contact page, and opening a web
// address in the user's browser from a click without blocking the UI thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "omnera/app.hpp"

namespace omnera::ui {

// The contact page: <site>/en/contact?service=tools&app={name}&v={version},
// the name's blanks written as %20 and nothing else encoded; before
// omnera::init just <site>/en/contact?service=tools.
std::string feedback_url();
std::string feedback_url(const AppInfo* app);  // against a given record (null: none)

// Refuses (false, nothing started, nothing logged) an address that
// update_check::is_safe_web_url refuses; otherwise opens the trimmed address
// on a detached thread and returns true at once. True says nothing about
// whether a browser showed the page.
bool open_url(std::string_view url);

// Runs the desktop's opener, xdg-open from the system's own folders (never
// through PATH or a shell), with the address as its one argument and waits
// for it to end. Its failures are dropped. An address the check refuses is
// never handed over, so nothing that starts with "-" reaches the opener.
void open_url_now(std::string url);

// The two with a given opener program, for tests.
bool open_url(std::string_view url, std::filesystem::path opener);
void open_url_now(std::string url, const std::filesystem::path& opener);

}  // namespace omnera::ui
