// What the update tests share: the signed files made by make-signatures.sh,
// the trust of the test roots inside the test prefix, and the host mode in
// which this program runs the application's update flow as the launcher does.
#pragma once

#include "win32.h"

#include <optional>
#include <string>
#include <vector>

namespace kalnora::testing {

// A file of the signatures folder (KALNORA_TEST_SIGNED).
std::string signedPath(const std::string& name);
// The name the test publisher's certificates are issued to.
inline const std::string publisherName = "Kalnora Test Publisher";
// The SHA-256 thumbprint of a test certificate ("publisher", "renewed", ...).
std::string thumbprintOf(const std::string& certificate);
// Adds the test roots that the tests trust to the prefix's Root store of the
// current user (only that prefix: Wine's store lives in its registry).
void trustTestRoots();

// Makes `link` a link to `target` (makeLink); why it cannot, when it cannot.
// A Windows that refuses this user links gives a reason to skip; under Wine,
// where links always work, a failure also fails the test.
std::optional<std::string> linkUnavailable(const std::string& link, const std::string& target);

// The host mode: `updateTests --host <home> <data folder> <phase>...`. Each
// phase is a list of installer paths divided by '|'; its requests are made
// together, the next phase once every request of this one was answered. Each
// answer is appended to <home>\replies.jsonl as {"reply": the reply's JSON,
// "closing": whether the launcher was closing when it was sent}. The run
// ends like the launcher's: after an installer start through closing, else
// once the phases are done. The exit code is the application's.
// Between an installer's check and its start (afterInstallerCheck), with
// KALNORA_TEST_RETARGET_AFTER_CHECK=<link>|<target> the host makes the link
// point to the target (exit code 71 when it cannot, the reason in
// retarget-failed.txt beside the link), and with
// KALNORA_TEST_CLOSE_AFTER_CHECK=1 it hands the application's beginClose to
// the UI thread just before the check's result, so that the shutdown has
// begun when the result arrives.
int hostMain(const std::vector<std::string>& args);

} // namespace kalnora::testing
