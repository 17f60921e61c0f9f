// JSON shapes of the regression loss: unit variants by name, parameterised ones as one-member objects whose
// value is the parameter's own record.
#include "core/booster/objective/loss.h"

#include "json/enum.h"
#include "json/record.h"
#include "json/value.h"

namespace zandrel::core {

const json::RecordDesc& json_record(const HuberLossConfig*) {
    // Built once, on the first call, as a function-local static. Every call returns the same
    // descriptor.
    static const json::RecordDesc desc =
        json::record("HuberLossConfig").field<&HuberLossConfig::delta>("delta");
    return desc;
}

const json::RecordDesc& json_record(const LogL2LossConfig*) {
    static const json::RecordDesc desc =
        json::record("LogL2LossConfig").field<&LogL2LossConfig::offset, json::DefaultValue<1.0>>("offset");
    return desc;
}

const json::RecordDesc& json_record(const QuantileLossConfig*) {
    static const json::RecordDesc desc =
        json::record("QuantileLossConfig").field<&QuantileLossConfig::alpha>("alpha");
    return desc;
}

const json::EnumDesc& json_enum(const LossConfig*) {
    // The numbers passed to unit and newtype are variant alternative indices. They must stay in
    // step with LossConfig's order, which is also LossKind's numbering.
    static const json::EnumDesc desc = json::enumeration<LossConfig>("LossConfig")
                                           .unit<0>("L2")
                                           .unit<1>("L1")
                                           .newtype<2>("Huber")
                                           .newtype<3>("LogL2")
                                           .newtype<4>("Quantile");
    return desc;
}

std::string loss_config_to_json(const LossConfig& loss, json::Layout layout) {
    // The loss is written in the layout the caller picks.
    return json::write_text(loss, layout);
}
LossConfig loss_config_from_json(std::string_view text) {
    return json::read_text<LossConfig>(text);
}
LossConfig loss_config_from_value(const json::Value& value) {
    return json::read_value<LossConfig>(value);
}

} // namespace zandrel::core
