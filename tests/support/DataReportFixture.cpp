/*
 * Starts and ends each data-report test with cleared process-wide state, so tests sharing a
 * process don't see each other's reports.
 */
#include "tests/support/DataReportFixture.h"

#include "basic/datareport/monitor_api.h"
#include "basic/datareport/zo_dr_api.h"
#include "basic/utils/ZoCSimulateIDFA.h"

namespace zomirel::test {
namespace {

void ResetReportState() {
  mirel::monitor::ResetForTesting();
  zoResetRememberedDevUuidForTesting();
  ZoCSimulateIDFA::ResetForTesting();
}

}  // namespace

DataReportTestBase::DataReportTestBase()
    : previous_reachability_(platform::SetReachabilitySourceForTesting(&reachability_)) {
  ResetReportState();
}

DataReportTestBase::~DataReportTestBase() {
  ResetReportState();
  // Runs before reachability_ is destroyed, so the platform isn't left pointing at a dead source.
  platform::SetReachabilitySourceForTesting(previous_reachability_);
}

}  // namespace zomirel::test
