// The core library's error family. Its text is the complete display text.
#pragma once

#include "base/error.h"

namespace zandrel::core {
class CoreError : public zandrel::Error {
    using Error::Error;
};
} // namespace zandrel::core
