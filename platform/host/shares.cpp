// The share registry's one maker, for executor.h's callers that hold it opaquely.
#include "platform/host/shares.h"

#include <memory>

#include "platform/host/executor.h"

namespace host {

std::shared_ptr<ShareRegistry> MakeShareRegistry() {
  return std::make_shared<ShareRegistry>();
}

}  // namespace host
