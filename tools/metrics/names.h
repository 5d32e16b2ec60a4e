// The label a command gets in the figures: its name from the --schema
// descriptions, or its number.
#ifndef QUOR_TOOL_METRICS_NAMES_H
#define QUOR_TOOL_METRICS_NAMES_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "schema/catalog.h"

namespace quor_tool::metrics {

using CommandNamer = std::function<std::string(uint16_t cmd)>;

// Names from `catalog` (kept alive by the namer); the decimal number for a
// command none of its descriptions has.
CommandNamer command_namer(std::shared_ptr<const schema::Catalog> catalog);

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_NAMES_H
