// The service gate of the agent programs (gate.cpp): KdService, KdThreadBlock and
// KdAssertionTrap, answering from what the process entry (keld_main.cpp) prepared before the
// agent started.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/keld/settings.h"

namespace keld {

struct GateSetup {
  bool trace = false;                          // a debug line for every service call
  KcaidFault kcaid_fault = KcaidFault::kNone;  // how the KCAID service misbehaves
  uint8_t identity[20] = {};                   // SHA-1 of the program file
  std::vector<uint8_t> kcaid;                  // the agent's KCAID
};

// Called once by main, before AgentStart; the gate keeps its own copy.
void SetUpGate(const GateSetup& setup);

}  // namespace keld
