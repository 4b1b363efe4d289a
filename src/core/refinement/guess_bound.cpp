/*
 * Keeps a calibration answer within a set distance of the configured guess. During registration,
 * Enforce rolls back a run that ended too far off; at the end, BoundAnswer tries the refined pose,
 * then the mean, then the guess itself, and AddBoundToVerdict reports which fallback was needed.
 * Axes the scene leaves free are set back to the guess before the final distance test, so sliding
 * along them does not by itself reject an answer. Without a guess, or with auto_guess on, the
 * bound accepts every pose.
 */
#include "ostrel/core/refinement/guess_bound.h"

#include <cmath>

#include <Eigen/Geometry>

#include "ostrel/core/pose.h"
#include "ostrel/core/refinement/describe_refinement.h"
#include "ostrel/core/verdict/describe_verdict.h"

namespace ostrel
{
namespace
{

bool GuessGiven(const Pose& guess)
{
  // An all-zero pose counts as no guess, so a guess of exactly zero cannot switch the bound on.
  return guess.x != 0.0 || guess.y != 0.0 || guess.z != 0.0 || guess.roll != 0.0 || guess.pitch != 0.0 ||
         guess.yaw != 0.0;
}
}  // namespace

GuessBound::GuessBound(const Config& config)
  : bounded_(GuessGiven(config.initial_guess) && !config.auto_guess),
    guess_(PoseMatrix(config.initial_guess)),
    tolerance_m_(config.guess_tolerance_m),
    tolerance_rad_(config.guess_tolerance_deg * kDeg),
    tolerance_deg_(config.guess_tolerance_deg)
{
}

bool GuessBound::Holds(const Eigen::Matrix4f& T_parent_child) const
{
  // Both limits are inclusive and both must be met. The comparison is in radians; the degrees are
  // kept for messages.
  return !bounded_ || (TranslationBetween(guess_, T_parent_child) <= tolerance_m_ &&
                       RotationBetween(guess_, T_parent_child) <= tolerance_rad_);
}

GuessDistance GuessBound::DistanceOf(const Eigen::Matrix4f& T_parent_child) const
{
  return GuessDistance{TranslationBetween(guess_, T_parent_child), RotationBetween(guess_, T_parent_child) / kDeg,
                       tolerance_m_, tolerance_deg_};
}

std::string GuessBound::Enforce(Registration& registration, const Eigen::Matrix4f& previous, int count)
{
  if (Holds(registration.T_parent_child))
    return "";
  // Measured before the pose is overwritten below, or the message would give the distance of the
  // previous estimate.
  const GuessDistance distance = DistanceOf(registration.T_parent_child);
  registration.converged = false;
  registration.T_parent_child = previous;
  // The rollback above happens every time, but the message is given once per object. An empty
  // return therefore does not mean the registration was accepted.
  if (said_outside_)
    return "";
  said_outside_ = true;
  return DescribeRegistrationBeyondGuess(count, distance);
}

Eigen::Matrix4f GuessBound::HoldFreeAxes(const Eigen::Matrix4f& answer, const Refinement& refinement,
                                         std::vector<int>& out_held) const
{
  out_held.clear();
  Eigen::Matrix4f held = answer;
  for (int axis = kAlongX; axis <= kAlongZ; ++axis)
    if (!refinement.pinned(axis))
    {
      held(axis, 3) = guess_(axis, 3);
      out_held.push_back(axis);
    }
  // The turn from the guess to the answer, about the child's origin in the
  // parent's axes (as the refinement's bounds are), without its free parts.
  const Eigen::Matrix3d guess_rotation = NearestRotation(guess_);
  const Eigen::AngleAxisd turn(NearestRotation(answer) * guess_rotation.transpose());
  // As a rotation vector the turn splits into one part per parent axis, so free parts can be
  // zeroed alone. With (0.03, 0, 0.04) rad and the z axis free, (0.03, 0, 0) is left and the angle
  // drops from 0.05 to 0.03.
  Eigen::Vector3d vector = turn.angle() * turn.axis();
  bool turn_held = false;
  for (int axis = kAboutX; axis <= kAboutZ; ++axis)
    if (!refinement.pinned(axis))
    {
      vector[axis - kAboutX] = 0.0;
      out_held.push_back(axis);
      turn_held = true;
    }
  if (turn_held)
  {
    const double angle = vector.norm();
    // With every part zeroed there is no axis to divide out, and the identity leaves the guess's
    // rotation.
    const Eigen::Matrix3d kept =
        angle > 0.0 ? Eigen::Matrix3d(Eigen::AngleAxisd(angle, vector / angle)) : Eigen::Matrix3d::Identity();
    held.block<3, 3>(0, 0) = (kept * guess_rotation).cast<float>();
  }
  return held;
}

BoundedAnswer BoundAnswer(const GuessBound& bound, const Eigen::Matrix4f& refined, const Eigen::Matrix4f& mean,
                          const Refinement* refinement)
{
  BoundedAnswer answer;
  answer.T_parent_child = refined;
  if (!bound.bounded())
    return answer;
  const auto hold = [&](const Eigen::Matrix4f& transform) {
    // HoldFreeAxes clears the list on each call, so held_axes describes the last pose tried.
    return refinement ? bound.HoldFreeAxes(transform, *refinement, answer.held_axes) : transform;
  };
  // Tests the pose before any axis is held, so it can be true even when the held answer is
  // accepted.
  answer.refined_elsewhere = !bound.Holds(refined);
  answer.T_parent_child = hold(refined);
  if (bound.Holds(answer.T_parent_child))
    return answer;
  answer.refinement_outside = bound.DistanceOf(answer.T_parent_child);
  answer.T_parent_child = hold(mean);
  if (bound.Holds(answer.T_parent_child))
    return answer;
  answer.mean_outside = true;
  answer.T_parent_child = bound.guess();
  answer.held_axes.clear();
  return answer;
}

void AddBoundToVerdict(const BoundedAnswer& answer, Verdict& verdict)
{
  if (!answer.held_axes.empty())
    verdict.reasons.push_back(DescribeHeldAxes(answer.held_axes));
  // AddRefinementToVerdict may have set aside reasons for a pass here; they are dropped once the
  // refined pose itself lay beyond the guess.
  if (answer.refined_elsewhere)
    verdict.reasons_if_pinned.clear();
  // Held axes alone add a reason but do not fail the verdict; only a held refined pose outside the
  // bound does.
  if (!answer.refinement_outside)
    return;
  verdict.pass = false;
  verdict.reasons.push_back(DescribeRefinementBeyondGuess(*answer.refinement_outside, answer.mean_outside));
  AppendAdvice(GuessToleranceAdvice(), verdict);
}
}  // namespace ostrel
