/*
 * Allocates and frees a parse's two snapshots as a pair; a failed init leaves both pointers null.
 */
#include <skelvin/delivery/endpoint.h>

#include <cstdlib>

bool DeliveryWorkspace_Init(DeliveryWorkspace* workspace) {
  workspace->from = static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot)));
  workspace->to = static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot)));
  if (workspace->from == nullptr || workspace->to == nullptr) {
    // One calloc may have succeeded; free ignores the null pointer.
    DeliveryWorkspace_Free(workspace);
    return false;
  }
  Net_ResetSnapshot(workspace->from);
  return true;
}

void DeliveryWorkspace_Free(DeliveryWorkspace* workspace) {
  std::free(workspace->from);
  std::free(workspace->to);
  // Nulled so that a repeated call frees nothing.
  workspace->from = nullptr;
  workspace->to = nullptr;
}
