// What a process block answers the process runner after one step, and what
// a file exchange's step answers the process block.
#ifndef TARVO_STEP_RESULT_H
#define TARVO_STEP_RESULT_H

#include <cstdint>

enum TarvoStepResult : int32_t {
    TarvoStepFailed = -1,  // the error block runs
    TarvoStepAgain = 0,    // the block runs again
    TarvoStepDone = 1,     // the final block runs
};

// The step's result for a storage library result: done for 0, else failed.
inline TarvoStepResult TarvoStepResultFor(int32_t libraryResult)
{
    return libraryResult == 0 ? TarvoStepDone : TarvoStepFailed;
}

#endif
