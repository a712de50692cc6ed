#pragma once

#include "frame/router.hpp"

namespace vemo {}  // namespace vemo
