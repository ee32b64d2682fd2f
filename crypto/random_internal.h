// Hooks of the random-byte generator for its own tests and fuzzing: replace the source of
// XKEY, and return the process-wide state to its start.
#pragma once

#include "crypto/crypto.h"

// Fills 20 bytes for XKEY. The default draws from the processor's random instructions and
// falls back to timing and address noise that differs from run to run.
typedef void (*RandomKeySource)(BYTE xkey[20]);

// Installs a source (null: the default). Returns the previous one.
RandomKeySource RandomSetKeySource(RandomKeySource source);
// Seed input and previous block back to zero.
void RandomResetState(void);
// The default source's fallback alone (for tests of the fallback).
void RandomFallbackKey(BYTE xkey[20]);
// 1 when the processor's instructions gave the bytes of the last default draw.
int RandomLastKeyFromProcessor(void);
