// Command labels from payload descriptions.
#include "metrics/names.h"

namespace quor_tool::metrics {

CommandNamer command_namer(std::shared_ptr<const schema::Catalog> catalog) {
  return [catalog](uint16_t cmd) {
    const schema::Found found = catalog->find(cmd);
    return found ? found.command->name : std::to_string(cmd);
  };
}

}  // namespace quor_tool::metrics
