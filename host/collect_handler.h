// The collect-transaction channel to the index server (docs/protocol.md, "transactions").
// One handler per interface object; used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zo_error.h"

namespace App {
enum ProcessingStatus {
  ProcessingStatus_UNKNOWN = 0,
  ProcessingStatus_QUEUED = 1,
  ProcessingStatus_RUNNING = 2,
  ProcessingStatus_COMPLETED = 3,
  ProcessingStatus_FAILED = 4,
};
}  // namespace App

enum EScanJobType { EScanJobType_NFS_INDEX = 28 };

class RKJobCtrlClient;
class CHandleNewTesselFiles {
 public:
  virtual ~CHandleNewTesselFiles() = default;
};
class CAbortOperationCheck {
 public:
  virtual ~CAbortOperationCheck() = default;
  virtual bool ShouldAbort() = 0;
};

// Host result code of a submission refused because a transaction of the subclient is still open.
constexpr int kRkResultTransactionOpen = 3021;

class CTesselCollectHandler {
 public:
  CTesselCollectHandler(unsigned long long job_id, unsigned long subclient_id,
                        const std::string& mangled_host_name, const std::string& webserver_url,
                        const std::string& reserved, RKJobCtrlClient* job_control, unsigned long client_id,
                        const std::string& machine_name, const std::string& jobresults_dir);
  virtual ~CTesselCollectHandler();
  CTesselCollectHandler(const CTesselCollectHandler&) = delete;
  CTesselCollectHandler& operator=(const CTesselCollectHandler&) = delete;

  void SetLogLevel(int level);

  // Uploads the files (concatenated) as a new transaction; status receives the index server's status.
  // An open transaction of the subclient: an error with host result 3021 (FXErrorUtil::IsRKResult).
  CZoError SubmitNewTransaction(App::ProcessingStatus& status, EScanJobType type,
                                const std::vector<std::string>& files, bool);
  // Waits until the submitted transaction has been processed (at most [host] transaction_wait_ms),
  // polling every poll_ms; status receives the final status. A transport failure is an error.
  CZoError WaitForTransaction(App::ProcessingStatus& status, bool,
                              std::shared_ptr<CHandleNewTesselFiles> new_files,
                              std::shared_ptr<CAbortOperationCheck> abort_check, int poll_ms, EScanJobType type);
  // The index server's reason when the last wait ended in status FAILED ("" when it gave none).
  const std::string& LastFailureReason() const;
  CZoError QueryLastTransaction(std::string& trans_id, App::ProcessingStatus& status,
                                std::shared_ptr<CAbortOperationCheck> abort_check);
  CZoError CloseTransaction(const std::string& trans_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
