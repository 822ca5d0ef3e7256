// The platform operations of CurlAPI: one cloud-broker endpoint each.
#include <stdexcept>
#include <string>

#include "common/logger/log_stream.h"
#include "common/utils/line_text.h"
#include "didaror_urorad/curlapi/curl_api.h"

namespace {

// Turns typed calls into form posts to the platform and turns the answers back into texts, ids or
// a status. The usual path is make_form, then ProcessApiRequest, then a reading of `response`, the
// buffer all operations of one client share. ProcessApiRequest empties that buffer before each
// transfer, so an operation must take its answer before another request starts. A token must be
// set first, or the request fails unsent. Error lines begin with the signature constants below, so
// a log line names the operation that gave up.
constexpr const char* kGetVMListSig = "std::string CurlAPI::GetVMList()";
// These texts are written by hand and nothing ties them to the declarations: when a parameter list
// changes, change its text too, or the log names a signature that no longer exists.
constexpr const char* kGetVmConfigSig = "CurlApiStatus CurlAPI::GetVmConfig(const int64_t&, std::string&)";
constexpr const char* kGetDiskInfoSig = "CurlApiStatus CurlAPI::GetDiskInfo(const int64_t&, std::string&)";
constexpr const char* kCreateDiskSig =
    "int64_t CurlAPI::CreateDisk(const int64_t&, const int64_t&, const string&, const string&, "
    "const int64_t&, const int64_t&, const string&)";
constexpr const char* kDiskAttDetActionSig =
    "CurlApiStatus CurlAPI::DiskAttDetAction(const int64_t&, const int64_t&, const string&)";
constexpr const char* kDeleteDiskSig = "CurlApiStatus CurlAPI::DeleteDisk(const int64_t&, const bool&)";
constexpr const char* kDeleteVmSig = "CurlApiStatus CurlAPI::DeleteVm(const int64_t&, const bool&)";
constexpr const char* kCreateVmSig =
    "int64_t CurlAPI::CreateVm(const int64_t&, const string&, const int64_t&, const int64_t&, "
    "const int64_t&, int64_t&, const string&)";
constexpr const char* kStopVmSig = "CurlApiStatus CurlAPI::StopVm(const int64_t&)";
constexpr const char* kNetAttachToVmSig =
    "CurlApiStatus CurlAPI::NetAttachToVm(const int64_t&, const string&, const int64_t&)";
constexpr const char* kAddBackupPathSig = "CurlApiStatus CurlAPI::AddBackupPath(const int64_t&, const string&)";
constexpr const char* kCreateDiskBackupSig =
    "std::string CurlAPI::createDiskBackup(const int64_t&, const int64_t&, const string&, bool)";
constexpr const char* kDeleteDiskBackupSig =
    "CurlApiStatus CurlAPI::DeleteDiskBackup(const string&, const string&)";
constexpr const char* kRestoreDiskSig =
    "std::string CurlAPI::RestoreDisk(const int64_t&, const int64_t&, const string&, const string&, "
    "const bool&)";
constexpr const char* kGetTaskStatusSig = "std::string CurlAPI::GetTaskStatus(const string&)";

// The endpoints do not share one spelling of a boolean: `detach`, `permanently` and the restore's
// `async` go out as 1 or 0, while the export's `async` goes out as a word. Choose the helper by
// endpoint, not by parameter name.
std::string yes_no_digit(bool value) { return value ? "1" : "0"; }
std::string yes_no_word(bool value) { return value ? "true" : "false"; }

// An answer that must be exactly the word true: nothing before or after it.
bool is_bare_true(const std::string& answer) { return answer == "true"; }

// Reads a new id from the start of `answer`: leading white space, an optional
// sign and the digits that follow; the rest is ignored. -1 with an Error line
// (after `signature`, with the answer as `api` may log it) when there is no
// number or it is out of range.
int64_t read_leading_id(const char* signature, const std::string& answer, const CurlAPI& api) {
  // The callers are noexcept, so an exception of std::stoll that left this function would end the
  // process. Both kinds it throws for bad text are therefore turned into -1 here.
  try {
    // Base 10 is fixed, so "010" gives 10 and "0x1F" gives 0. The null second argument means the
    // stopping place is not asked for: "42abc" gives 42 with no error. A number in quotes fails,
    // because the quote is neither white space nor a digit.
    return static_cast<int64_t>(std::stoll(answer, nullptr, 10));
  } catch (const std::invalid_argument&) {
    // Reached for an empty answer or one that begins with other text, such as a JSON object. The
    // client is passed in for LoggableAnswer, which compares the answer with that client's own
    // token and secret before it is logged.
    QvLogStream(QvLogLvl::Error) << signature
                                 << ": invalid_argument exception occurred while converting response to "
                                    "int64. Response: "
                                 << api.LoggableAnswer(answer) << "\n";
  } catch (const std::out_of_range&) {
    // Reached when digits are there but do not fit: 9223372036854775807 is still accepted,
    // 9223372036854775808 ends here.
    QvLogStream(QvLogLvl::Error) << signature
                                 << ": out_of_range exception occurred while converting response to "
                                    "int64. Response: "
                                 << api.LoggableAnswer(answer) << "\n";
  }
  // The request itself succeeded with this outcome, so LastHttpCode still holds its status and
  // LastRequestRefused is false after a 200. A caller must not take this -1 as proof that nothing
  // was created.
  return -1;
}

}  // namespace

std::string CurlAPI::GetVMList() noexcept {
  // The endpoint text must stay equal to its entry in only_reads (curl_api.cpp). That match lets
  // the request use a kept-alive connection; a different spelling would put it on a fresh one. The
  // empty body makes a Post of length 0.
  if (ProcessApiRequest("/compute/list", "", RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kGetVMListSig << ": request has failed\n";
    return "";
  }
  // A successful request with an empty body also gives "", so the result alone does not tell it
  // from a failure; LastHttpCode does.
  return response.str();
}

CurlApiStatus CurlAPI::GetVmConfig(const int64_t& vm_id, std::string& config) noexcept {
  const std::string form = make_form({{"computeId", std::to_string(vm_id)}});
  if (ProcessApiRequest("/compute/get", form, RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kGetVmConfigSig << ": request has failed\n";
    return CurlApiStatus::Failed;
  }
  // Assigned only after the status test, so a failed call leaves the caller's text alone. str()
  // gives a copy, which stays valid when the next request empties the buffer.
  config = response.str();
  return CurlApiStatus::Ok;
}

CurlApiStatus CurlAPI::GetDiskInfo(const int64_t& disk_id, std::string& info) noexcept {
  const std::string form = make_form({{"diskId", std::to_string(disk_id)}});
  // Another exact entry of only_reads: repeating this request changes nothing on the platform, so
  // a kept-alive connection is acceptable.
  if (ProcessApiRequest("/disks/get", form, RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kGetDiskInfoSig << ": request has failed\n";
    return CurlApiStatus::Failed;
  }
  info = response.str();
  return CurlApiStatus::Ok;
}

int64_t CurlAPI::CreateDisk(const int64_t& accountId, const int64_t& gid, const std::string& name,
                            const std::string& type, const int64_t& size, const int64_t& sep_id,
                            const std::string& pool) noexcept {
  // Names and values travel as text, and make_form encodes the values only: a name "disk 1" is
  // sent as name=disk%201. An empty `pool` is not left out but sent as "pool=". The storage key is
  // `sep_id` here and `sepId` in CreateVm; keep each as its endpoint has it.
  const std::string form = make_form({{"accountId", std::to_string(accountId)},
                                      {"gid", std::to_string(gid)},
                                      {"name", name},
                                      {"type", type},
                                      {"size", std::to_string(size)},
                                      {"sep_id", std::to_string(sep_id)},
                                      {"pool", pool}});
  if (ProcessApiRequest("/disks/create", form, RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kCreateDiskSig << ": request has failed\n";
    // The same -1 stands for a refusal, a lost answer and an unreadable id. Only
    // LastRequestRefused, asked before the next request, separates the first from the others: a
    // 404 gives true, a 503 or no answer gives false.
    return -1;
  }
  return read_leading_id(kCreateDiskSig, response.str(), *this);
}

CurlApiStatus CurlAPI::DiskAttDetAction(const int64_t& vm_id, const int64_t& disk_id,
                                        const std::string& action) noexcept {
  const std::string form =
      make_form({{"computeId", std::to_string(vm_id)}, {"diskId", std::to_string(disk_id)}});
  // `action` becomes part of the URL path as it stands; unlike the form values it does not pass
  // through percent-encoding. It must therefore be a plain endpoint name.
  if (ProcessApiRequest("/compute/" + action, form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kDiskAttDetActionSig << ": request has failed\n";
    return CurlApiStatus::Failed;
  }
  const std::string answer = response.str();
  // HTTP 200 is not enough here: the body must be those four characters. "false", "true" followed
  // by a line break, or the word in JSON quotes all count as failure.
  if (!is_bare_true(answer)) {
    QvLogStream(QvLogLvl::Error) << kDiskAttDetActionSig << ": unexpected repsonse: "
                                 << LoggableAnswer(answer) << "\n";
    return CurlApiStatus::Failed;
  }
  return CurlApiStatus::Ok;
}

CurlApiStatus CurlAPI::AttachDisk(const int64_t& vm_id, const int64_t& disk_id) noexcept {
  return DiskAttDetAction(vm_id, disk_id, "diskAttach");
}

CurlApiStatus CurlAPI::DeleteDisk(const int64_t& disk_id, const bool& detach) noexcept {
  // For disk 12 with `detach` set, the body is diskId=12&detach=1.
  const std::string form =
      make_form({{"diskId", std::to_string(disk_id)}, {"detach", yes_no_digit(detach)}});
  if (ProcessApiRequest("/disks/delete", form, RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kDeleteDiskSig << ": request has failed\n";
    return CurlApiStatus::Failed;
  }
  const std::string answer = response.str();
  // A failure at this point follows an accepted request, so the disk's state on the platform is
  // not known from the result alone.
  if (!is_bare_true(answer)) {
    QvLogStream(QvLogLvl::Error) << kDeleteDiskSig << ": unexpected response: "
                                 << LoggableAnswer(answer) << "\n";
    return CurlApiStatus::Failed;
  }
  return CurlApiStatus::Ok;
}

CurlApiStatus CurlAPI::DeleteVm(const int64_t& vm_id, const bool& permanently) noexcept {
  const std::string form =
      make_form({{"computeId", std::to_string(vm_id)}, {"permanently", yes_no_digit(permanently)}});
  if (ProcessApiRequest("/compute/delete", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kDeleteVmSig << ": request has failed\n";
    return CurlApiStatus::Failed;
  }
  const std::string answer = response.str();
  if (!is_bare_true(answer)) {
    QvLogStream(QvLogLvl::Error) << kDeleteVmSig << " unexpected response: "
                                 << LoggableAnswer(answer) << "\n";
    return CurlApiStatus::Failed;
  }
  return CurlApiStatus::Ok;
}

int64_t CurlAPI::CreateVm(const int64_t& rgId, const std::string& name, const int64_t& cpu,
                          const int64_t& ram, const int64_t& bootDisk, int64_t& sepId,
                          const std::string& pool) noexcept {
  // `sepId` is a non-const reference, so a caller needs a variable for it, not a literal; its
  // value is sent and left unchanged.
  const std::string form = make_form({{"rgId", std::to_string(rgId)},
                                      {"name", name},
                                      {"cpu", std::to_string(cpu)},
                                      {"ram", std::to_string(ram)},
                                      {"bootDisk", std::to_string(bootDisk)},
                                      {"sepId", std::to_string(sepId)},
                                      {"pool", pool}});
  if (ProcessApiRequest("/kvmx86/createBlank", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kCreateVmSig << ": request has failed\n";
    return -1;
  }
  // The temporary copy of the answer lives until the call ends, long enough for the parse and for
  // a possible Error line.
  return read_leading_id(kCreateVmSig, response.str(), *this);
}

CurlApiStatus CurlAPI::StopVm(const int64_t& vm_id) noexcept {
  // `force` is a fixed part of the form, so no caller of this method can ask for a stop without
  // it.
  const std::string form = make_form({{"computeId", std::to_string(vm_id)}, {"force", "true"}});
  if (ProcessApiRequest("/compute/stop", form, RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kStopVmSig << ": unable to stop VM " << vm_id << "\n";
    return CurlApiStatus::Failed;
  }
  const std::string answer = response.str();
  if (!is_bare_true(answer)) {
    QvLogStream(QvLogLvl::Error) << kStopVmSig << ": unexpected response: "
                                 << LoggableAnswer(answer) << "\n";
    return CurlApiStatus::Failed;
  }
  return CurlApiStatus::Ok;
}

CurlApiStatus CurlAPI::NetAttachToVm(const int64_t& vm_id, const std::string& netType,
                                     const int64_t& netId) noexcept {
  const std::string form = make_form(
      {{"computeId", std::to_string(vm_id)}, {"netType", netType}, {"netId", std::to_string(netId)}});
  if (ProcessApiRequest("/compute/netAttach", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    return CurlApiStatus::Failed;
  }
  QvLogStream(QvLogLvl::Info) << kNetAttachToVmSig << ": network with netType "
                              << qv_utils_common::one_line(netType) << " and  netId "
                              << netId << " attached to VM " << vm_id << "\n";
  return CurlApiStatus::Ok;
}

CurlApiStatus CurlAPI::AddBackupPath(const int64_t& grid_id, const std::string& path) noexcept {
  const std::string form = make_form({{"gridId", std::to_string(grid_id)}, {"path", path}});
  // ProcessApiRequest already turns the 400 for a known path into Ok, so adding the same path
  // twice succeeds and no special case is needed here.
  if (ProcessApiRequest("/grid/addCustomBackupPath", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kAddBackupPathSig << ": unable to add backup path: " << path
                                 << " to gridId: " << grid_id << "\n";
    return CurlApiStatus::Failed;
  }
  return CurlApiStatus::Ok;
}

std::string CurlAPI::createDiskBackup(const int64_t& vm_id, const int64_t& disk_id,
                                      const std::string& backupPath, bool async) noexcept {
  // The slashes of a path are encoded as well: /mnt/a is sent as %2Fmnt%2Fa.
  const std::string form = make_form({{"computeId", std::to_string(vm_id)},
                                      {"diskId", std::to_string(disk_id)},
                                      {"backupPath", backupPath},
                                      {"async", yes_no_word(async)}});
  if (ProcessApiRequest("/backup/createDiskBackup", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kCreateDiskBackupSig << ": unable to backup disk with diskId: " << disk_id
                                 << "\n";
    return "";
  }
  // Returned unparsed, quotes included if the platform sent them; the caller must extract the id
  // before using it in GetTaskStatus.
  return response.str();
}

CurlApiStatus CurlAPI::DeleteDiskBackup(const std::string& backupPath, const std::string& backupFile) noexcept {
  const std::string form = make_form({{"backupPath", backupPath}, {"backupFile", backupFile}});
  if (ProcessApiRequest("/backup/deleteDiskBackup", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kDeleteDiskBackupSig << ": unable to delete disk backup. Backup path: "
                                 << backupPath << ", Backup file: " << backupFile << "\n";
    return CurlApiStatus::Failed;
  }
  return CurlApiStatus::Ok;
}

std::string CurlAPI::RestoreDisk(const int64_t& vm_id, const int64_t& disk_id, const std::string& backupPath,
                                 const std::string& backupFile, const bool& async) noexcept {
  const std::string form = make_form({{"computeId", std::to_string(vm_id)},
                                      {"diskId", std::to_string(disk_id)},
                                      {"backupPath", backupPath},
                                      {"backupFile", backupFile},
                                      {"async", yes_no_digit(async)}});
  if (ProcessApiRequest("/backup/restoreDiskFromBackup", form, RequestType::Post, APIRole::CloudBroker) !=
      CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kRestoreDiskSig << ": unable to restore disk with diskId: " << disk_id
                                 << ", backupPath: " << backupPath << ", backupFile: " << backupFile << "\n";
    return "";
  }
  return response.str();
}

std::string CurlAPI::GetTaskStatus(const std::string& auditId) noexcept {
  const std::string form = make_form({{"auditId", auditId}});
  // Suited to repeated polling: the endpoint is in only_reads, so successive calls may share one
  // connection. An empty result means this query failed or its answer was empty, and says nothing
  // about whether the task itself failed.
  if (ProcessApiRequest("/tasks/get", form, RequestType::Post, APIRole::CloudBroker) != CurlApiStatus::Ok) {
    QvLogStream(QvLogLvl::Error) << kGetTaskStatusSig << ": unable to get task status: "
                                 << qv_utils_common::one_line(auditId) << "\n";
    return "";
  }
  return response.str();
}
