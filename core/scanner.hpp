// The new-listings scanner's published values. The task itself is declared in
// core/scanner/task.hpp, which brings in Asio's awaitable.
#pragma once

#include "core/scanner/types.hpp"
