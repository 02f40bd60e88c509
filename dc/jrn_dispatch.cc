// The journal dispatcher: applies one decoded change record to a volume's
// database object, logs the record, times it for the per-device statistics
// and turns every failure into a result code for the host.
#include <time.h>

#include <exception>

#include "dc/db_access.h"
#include "dc/journal_apply.h"
#include "jrn/flr_jrn.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"

// Routes a change record by its command code to the matching method of the database object.
// ApplyJournal times the call and reports success as 1 and an exception as 0. Creates, removes,
// links, renames, attribute changes and stub records are called on the object itself, so a derived
// class can hold them back or order its flushes; mkdir, rmdir and symlink records name the base
// class and are written directly. The helpers above it build identifier text only after the log
// level has been checked.
static EvDebug g_log;

namespace {

typedef unsigned long long ull;

// The identifier's 48-digit text, in a caller-provided buffer so the hot path
// allocates nothing; built only when the line is seen.
struct FidText {
    // 48 digits and the terminating zero that the %s in the log lines relies on.
    char text[49];
    explicit FidText(const fsf_fid& fid) { fid2hex(&fid, text); }
    const char* c_str() const { return text; }
};

// The log line of a record that names one identifier: "Devt[%llu] LABEL
// fid[%s]", built only when someone sees it.
void LogFid(int level, const char* label, const FlrJrnCommandRaw& r, const fsf_fid& fid) {
    // Checked before the text is built, since DebugLvl itself would come too late to save the
    // conversion.
    if (!dclog::LevelEnabled(level)) return;
    FidText f(fid);
    g_log.DebugLvl("ApplyJournal", level, "Devt[%llu] %s fid[%s]", (ull)r.devt, label, f.c_str());
}

// Access-list and extended-attribute records: one log line, then the
// object's SetAdditionalAttr.
void ApplyAdditional(DCSqliteDB* db, const char* label, const FlrJrnCommandRaw& r, const fsf_fid& fid) {
    // Five record kinds end here. Just the identifier and the time are passed on, not the access
    // list or attribute contents.
    LogFid(6, label, r, fid);
    db->SetAdditionalAttr(&fid, r.timestamp);
}

}  // namespace

// A result of 1 means the record was accepted, not that it is in the databases: a coalescing
// object may still hold it in its table, and a failure in a later flush is counted there and not
// reported here. Records of kinds the switch ignores also return 1.
int ApplyJournal(DCSqliteDB* db, FlrJrnCommandRaw& rawCommand) {
    static const char* kFn = "ApplyJournal";
    timespec start, end;
    unsigned long long elapsed = 0;
    clock_gettime(CLOCK_REALTIME, &start);
    try {
        const FlrJrnCommandRaw& r = rawCommand;
        const ull devt = (ull)r.devt;
        switch (r.cmd) {
            case FLR_JRN_SETATTR: {
                LogFid(6, "FLR_JRN_SETATTR", r, r.u.setattr.fid);
                db->SetAttr(r.u.setattr, r.timestamp);
                break;
            }
            case FLR_JRN_CREATE: {
                if (dclog::LevelEnabled(4)) {
                    // Both texts live on the stack inside this block, so they are gone before the
                    // record is applied.
                    FidText f(r.u.create.fid), p(r.u.create.par_fid);
                    g_log.DebugLvl(kFn, 4, "Devt[%llu] SeqNum[%llu] CREATE fid[%s] name[%s] par_fid[%s]", devt,
                                   (ull)r.seq_num, f.c_str(), r.u.create.short_name, p.c_str());
                }
                db->Create(r.u.create);
                break;
            }
            case FLR_JRN_MKDIR:
                g_log.DebugLvl(kFn, 4, "Devt[%llu] FLR_JRN_MKDIR name[%s]", devt, r.u.mkdir.short_name);
                // The qualified name bypasses any override. The directory's row exists as soon as
                // this returns, which lets a following create record find its parent even while
                // file creations are being held back.
                db->DCSqliteDB::MkDir(r.u.mkdir);
                break;
            case FLR_JRN_REMOVE: {
                if (dclog::LevelEnabled(4)) {
                    FidText f(r.u.remove.file_fid), p(r.u.remove.par_fid);
                    g_log.DebugLvl(kFn, 4, "Devt[%llu] SeqNum[%llu] REMOVE fid[%s] name[%s] par_fid[%s]", devt,
                                   (ull)r.seq_num, f.c_str(), r.u.remove.short_name, p.c_str());
                }
                db->Remove(r.u.remove, (unsigned long)(long)r.timestamp);
                break;
            }
            case FLR_JRN_RMDIR:
                g_log.DebugLvl(kFn, 4, "Devt[%llu] FLR_JRN_RMDIR name[%s]", devt, r.u.rmdir.short_name);
                db->DCSqliteDB::RemoveDir(r.u.rmdir, r.timestamp);
                break;
            case FLR_JRN_LINK: {
                if (dclog::LevelEnabled(4)) {
                    FidText f(r.u.link.src_fid), p(r.u.link.dst_par_fid);
                    g_log.DebugLvl(kFn, 4, "Devt[%llu] FLR_JRN_LINK name[%s] fid[%s] ParentFid[%s]", devt,
                                   r.u.link.dst_short_name, f.c_str(), p.c_str());
                }
                db->CreateLink(r.u.link, r.timestamp);
                break;
            }
            case FLR_JRN_SYMLINK:
                g_log.DebugLvl(kFn, 4, "Devt[%llu] FLR_JRN_SYMLINK name[%s]", devt, r.u.symlink.dst_short_name);
                // Also bound to the base class; the coalescing object's own version would do
                // nothing more than forward the call.
                db->DCSqliteDB::CreateSymLink(r.u.symlink, r.timestamp);
                break;
            case FLR_JRN_RENAME: {
                const FlrJrnRenameRaw& rn = r.u.rename;
                if (dclog::LevelEnabled(4)) {
                    FidText sp(rn.src_par_fid), dp(rn.dst_par_fid), sf(rn.src_fid), df(rn.dst_fid);
                    g_log.DebugLvl(kFn, 4,
                                   "Devt[%llu] FLR_JRN_RENAME src_name[%s] dst_name[%s] src_par_fid[%s] "
                                   "dst_par_fid[%s] src_fid[%s] dst_fid_valid[%d] dst_fid[%s]",
                                   devt, rn.src_short_name, rn.dst_short_name, sp.c_str(), dp.c_str(), sf.c_str(),
                                   (int)rn.dst_fid_valid, rn.dst_fid_valid ? df.c_str() : "NULL");
                }
                db->Rename(rn, r.timestamp);
                break;
            }
            case FLR_JRN_SET_ACL:
                ApplyAdditional(db, "FLR_JRN_SET_ACL", r, r.u.set_acl.fid);
                break;
            case FLR_JRN_SETXATTR:
                ApplyAdditional(db, "FLR_JRN_SETXATTR", r, r.u.setxattr.fid);
                break;
            case FLR_JRN_RMXATTR:
                ApplyAdditional(db, "FLR_JRN_RMXATTR", r, r.u.rmxattr.fid);
                break;
            case FLR_JRN_SETXATTR_AIX:
                // The AIX variants read the same union members as the plain attribute records;
                // just the label in the log differs.
                ApplyAdditional(db, "FLR_JRN_SETXATTR_AIX", r, r.u.setxattr.fid);
                break;
            case FLR_JRN_RMXATTR_AIX:
                ApplyAdditional(db, "FLR_JRN_RMXATTR_AIX", r, r.u.rmxattr.fid);
                break;
            case FLR_JRN_STUB:
                LogFid(4, "FLR_JRN_STUB", r, r.u.stub.fid);
                db->Stub(r.u.stub, r.timestamp);
                break;
            case FLR_JRN_UNSTUB:
                LogFid(4, "FLR_JRN_UNSTUB", r, r.u.unstub.fid);
                db->UnStub(r.u.unstub, r.timestamp);
                break;
            default:
                // NOOP, SNAP, the write and flag records, text messages and
                // unknown codes carry nothing the catalogue keeps.
                break;
        }
        // Reached only when no exception was thrown, so failed records do not enter the time
        // statistics, while ignored ones are counted under their own command code.
        clock_gettime(CLOCK_REALTIME, &end);
        MeasureTime(&elapsed, &start, &end);
        UnixDCUpdateTimeStats(devt, (int)r.cmd, elapsed);
        return 1;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
    } catch (const QzException& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.getMessage().c_str());
    } catch (...) {
        // The last handler keeps exceptions of unknown types from reaching the host, which is told
        // of a failure through the result alone.
        g_log.Error(kFn, "eRRoR -- UnHandled Exception ");
    }
    return 0;
}
