// capture_device.h -- the packet-capture library as the programs use it: its one-time start
// (with retries) for the agent and for the server's live interface listing. The opening of a
// capture source builds on this start.
#pragma once

#include <cstddef>
#include <functional>

// Size of every error text buffer handed to the capture library.
constexpr size_t TRPC_CAPTURE_ERROR_TEXT_SIZE = 256;

// Attempts of the library start, the first pause after a failed attempt and its growth.
constexpr int TRPC_CAPTURE_START_TRIES = 10;
constexpr int TRPC_CAPTURE_START_FIRST_SLEEP_MS = 3000;
constexpr int TRPC_CAPTURE_START_SLEEP_STEP_MS = 500;

// Starts the capture library once per process (later calls after a success return at once).
// Up to TRPC_CAPTURE_START_TRIES attempts, each failure logged and followed by a pause of 3000,
// 3500, 4000 ... ms (also after the last one). Returns 1 when started (or already started),
// -1 when every attempt failed (logged); a later call tries again.
int capture_library_start();

// Test seam: replaces the library's start call (returns -1 on failure and fills the error
// text buffer of TRPC_CAPTURE_ERROR_TEXT_SIZE bytes) and the pause between attempts
// (milliseconds). An empty function restores the real one. Either call also clears the
// library-started flag, so the next capture_library_start runs its attempts again.
using capture_library_start_call = std::function<int(char* error_text)>;
using capture_library_sleep_call = std::function<void(int milliseconds)>;
void capture_library_set_test_hooks(capture_library_start_call start,
                                    capture_library_sleep_call sleep);
