#ifndef OSTREL_CALIBRATE_RIG_RUN_H
#define OSTREL_CALIBRATE_RIG_RUN_H

#include "options.h"

namespace ostrel_calibrate
{
// Calibrates every child of `options.children` against the parent as one
// child is calibrated, side by side within the thread budget, each report
// after a header line on standard output in the children's order;
// then every two children that passed and whose views overlap at those
// estimates against each other (one more schedule per pair), the loops they
// close through the parent and the rig solved jointly. Writes one completion
// block per child, then the loops, on standard error, and the rig's result
// file. Returns the exit status: done when every child passes, else verdict failed.
int CalibrateRig(const Options& options);
}  // namespace ostrel_calibrate

#endif  // OSTREL_CALIBRATE_RIG_RUN_H
