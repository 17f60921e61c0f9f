#include "core/utilities/kriging_backend.h"

#include "core/utilities/kriging_support.h"

namespace zandrel::core {

// Until the accelerator's selection and dense kernels are linked in, only the CPU backend can be chosen here.
KrigingBackend select_kriging_backend(const std::optional<std::string>& name) {
    std::string lowered = name.value_or("auto");
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered != "cpu")
        throw_invalid_input("requested compute backend " + lowered +
                            " is not available in this build; available backends: cpu");
    KrigingBackend backend;
    backend.requested = "cpu";
    backend.selected = "cpu";
    backend.available = {"cpu"};
    return backend;
}

} // namespace zandrel::core
