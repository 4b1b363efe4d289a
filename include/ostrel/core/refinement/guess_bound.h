#ifndef OSTREL_CORE_REFINEMENT_GUESS_BOUND_H
#define OSTREL_CORE_REFINEMENT_GUESS_BOUND_H

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ostrel/core/config.h"
#include "ostrel/core/refinement/refinement.h"
#include "ostrel/core/registration/registration.h"

namespace ostrel
{
// How far a transform lies from the guess, against the tolerance.
struct GuessDistance
{
  double translation_m = 0.0;
  double rotation_deg = 0.0;
  double tolerance_m = 0.0;
  double tolerance_deg = 0.0;
};

// How far the answer may lie from the guess the user gave: guess_tolerance_m
// and guess_tolerance_deg around x ... yaw. A registration that slides along
// what a scene leaves loose can end metres from a guess given as "within
// decimetres"; such an end is no answer. Without a guess, or with auto_guess
// (the guess is then only a fallback), the bound is the search's own: the
// child within max_sensor_distance, which the verdict already holds, any turn.
class GuessBound
{
public:
  explicit GuessBound(const Config& config);

  bool bounded() const { return bounded_; }
  const Eigen::Matrix4f& guess() const { return guess_; }
  // Whether `T_parent_child` lies within the tolerance of the guess (always, unbounded).
  bool Holds(const Eigen::Matrix4f& T_parent_child) const;
  GuessDistance DistanceOf(const Eigen::Matrix4f& T_parent_child) const;
  // A registration that ended beyond the tolerance counts as not converged
  // and its end as no estimate: it becomes `previous` again, and is no seed.
  // Returns what to say the first time, empty otherwise.
  std::string Enforce(Registration& registration, const Eigen::Matrix4f& previous, int count);

  // The answer with every axis `refinement` leaves free (Refinement::pinned)
  // put back where the guess has it: along a free axis the scene says
  // nothing, and the guess is all there is. `out_held` gets the axes (Axis).
  Eigen::Matrix4f HoldFreeAxes(const Eigen::Matrix4f& answer, const Refinement& refinement,
                               std::vector<int>& out_held) const;

private:
  bool bounded_;
  Eigen::Matrix4f guess_;
  double tolerance_m_;
  double tolerance_rad_;
  double tolerance_deg_;
  bool said_outside_ = false;

public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// What became of the answer under the bound at the mean, for the verdict.
struct BoundedAnswer
{
  Eigen::Matrix4f T_parent_child = Eigen::Matrix4f::Identity();
  std::vector<int> held_axes;  // left free by the scene: kept at the guess
  // The refinement ended beyond the tolerance: the answer is the mean (or the guess) instead.
  std::optional<GuessDistance> refinement_outside;
  bool mean_outside = false;  // the mean too: the answer is the guess
  // The refinement itself ended beyond the tolerance (its free axes held or
  // not): its bounds describe another place than the answer, and nothing may
  // count the answer as pinned by them.
  bool refined_elsewhere = false;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The answer at the mean: the refined one where it holds within the bound,
// else the mean, else the guess; each with the free axes at the guess.
BoundedAnswer BoundAnswer(const GuessBound& bound, const Eigen::Matrix4f& refined, const Eigen::Matrix4f& mean,
                          const Refinement* refinement);

// Adds to the verdict what the bound did: the free axes kept at the guess, and
// a failure where the refinement or the mean ended beyond the tolerance. A
// refinement that ended beyond it leaves no verdict that pinning would cure
// (Verdict::reasons_if_pinned).
void AddBoundToVerdict(const BoundedAnswer& answer, Verdict& verdict);
}  // namespace ostrel

#endif  // OSTREL_CORE_REFINEMENT_GUESS_BOUND_H
