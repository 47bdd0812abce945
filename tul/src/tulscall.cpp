// The system-call driver: how a call travels (legacy order 17, format 6, or inside an inline
// command), the exchange loops with their device lock, retries and polls, and the retrieval of
// answers that span several exchanges.
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

constexpr u32 kLegacySlack = 0x1024;
constexpr u32 kMaxPolls = 250;
constexpr u32 kMaxUpgradePolls = 40;
constexpr int kTransportGone = -501;
constexpr u32 kServiceProcessor = 4;

// The length takes three bytes, highest first: 0x012345 is stored as 01 23 45. Bits above the 24th
// are lost, so callers must stay below 0x1000000.
void PutCdb(u8* cdb, u8 opcode, u8 buffer, u16 chainCode, u32 length) {
    cdb[0] = opcode;
    cdb[1] = 0x01;
    cdb[2] = buffer;
    cdb[3] = 0x04;
    TulPut16(cdb + 4, chainCode);
    cdb[6] = static_cast<u8>(length >> 16);
    cdb[7] = static_cast<u8>(length >> 8);
    cdb[8] = static_cast<u8>(length);
    cdb[9] = 0;
}

}  // namespace

// The WRITE BUFFER that carries a request and the READ BUFFER that fetches its answer.
int TulWriteBuffer(TulDevice* device, u16 chainCode, const u8* request, u32 length, TulCdbError* error) {
    u8 cdb[10];
    PutCdb(cdb, 0x3B, 0x5D, chainCode, length);
    return TxCDB(cdb, 1, error, nullptr, const_cast<u8*>(request), device, nullptr, 0);
}

int TulReadBuffer(TulDevice* device, u16 chainCode, u8* reply, u32 allocation, u32* received) {
    u8 cdb[10];
    PutCdb(cdb, 0x3C, 0x1C, chainCode, allocation);
    TulCdbError error;
    // Cleared first because the received count is taken from this structure; the count is then
    // capped at the allocation so that callers can use it as a bound on the reply.
    std::memset(&error, 0, sizeof error);
    int result = TxCDB(cdb, 0, &error, nullptr, reply, device, nullptr, 0);
    *received = error.BytesTransferred < allocation ? error.BytesTransferred : allocation;
    return result;
}

namespace {

// The WRITE BUFFER of a legacy exchange, repeated while the array answers a reservation conflict.
int LegacySend(TulDevice* device, const sys_parms* parms, u16 chainCode, const u8* request, u32 length) {
    // A conflict timeout of 0 means 10, and 0xFFFF means to retry without limit.
    u32 limit = parms->conflict_timeout != 0 ? parms->conflict_timeout : 10;
    u32 step = 1, slept = 0;
    for (;;) {
        TulCdbError error;
        std::memset(&error, 0, sizeof error);
        int result = TulWriteBuffer(device, chainCode, request, length, &error);
        if (result == 0 || !(error.Status & TUL_STATUS_RESERVATION_CONFLICT)) return result;
        if (slept == 0) TUL_SYS_ERROR("reservation conflict detected during Corv syscall, sleep and retry loop begins");
        TulOsSleep(step);
        slept += step;
        // The waits run 1, 2, 4, 8 and then stay at 8. With the default limit of 10, four sends
        // are tried: the total slept goes 1, 3, 7, 15, and 15 ends the loop.
        if (step <= 4) step *= 2;
        if (parms->conflict_timeout != 0xFFFF && slept > limit) {
            TUL_SYS_ERROR("timed out trying to resolve reservation conflict during Corv syscall");
            return SYSC_ERR_CONFLICT;
        }
    }
}

// Declared inside the retry loop, so each pass, whether it ends in a return or a continue, frees
// its buffers before the next allocates new ones.
struct LegacyBuffers {
    u8* Request = nullptr;
    u8* Reply = nullptr;
    ~LegacyBuffers() {
        if (Request != nullptr) TulOsFree(Request);
        if (Reply != nullptr) TulOsFree(Reply);
    }
};

// Takes the device lock unless the call says not to; a lock not taken is only reported.
bool TakeDeviceLock(TulDevice* device, const sys_parms* parms) {
    // The return value tells whether there is a lock to release: false covers both a lock not
    // wanted and one not obtained, and the call goes on in either case.
    if (parms->no_device_lock) return false;
    int result = corvAquireDeviceLockX(device, 0);
    if (result == 0) return true;
    TUL_SYS_ERROR("TUL WARNING - Acquire device lock failed with result: %d, errno: %d", result, 0);
    return false;
}

}  // namespace

int corvOsSysCall(TulDevice* device, const char* /*devicePath*/, sys_parms* parms, sys_result* result, int /*trace*/) {
    if (device == nullptr || parms == nullptr || result == nullptr) return SYSC_ERR_NO_BUFFER;
    // The caller's extended buffer and its length are input fields of the result, so they are
    // saved across the clearing.
    u32 extLength = result->ext_data_length;
    void* extBuffer = result->ext_data_buffer;
    std::memset(result, 0, sizeof *result);
    result->ext_data_length = extLength;
    result->ext_data_buffer = extBuffer;
    u32 busyDelay = parms->busy_delay != 0 ? parms->busy_delay : 1;
    u32 busyLimit = parms->busy_retries != 0 ? parms->busy_retries : 25;
    // pair counts failed exchanges, sends and reads together; the second one ends the call.
    // busyTries counts busy answers separately.
    u32 pair = 0, busyTries = 0;
    u32 allocation = corvLegacyAllocation(parms, result);
    for (;;) {
        u16 chainCode = 0;
        if (corvGetChainCode(&chainCode) != 0) {
            TUL_SYS_ERROR("chain code generation error");
            return SYSC_ERR_CHAIN;
        }
        LegacyBuffers buffers;
        u32 capacity = TUL_LEGACY_HEADER + TUL_AUX_AREA + parms->extra_data_length;
        buffers.Request = static_cast<u8*>(TulOsMalloc(capacity, 3, 0));
        if (buffers.Request == nullptr) {
            TUL_SYS_ERROR("syscall calloc failed, errno = %d", 0);
            return SYSC_ERR_MEMORY;
        }
        int length = corvBuildLegacyRequest(device, parms, chainCode, buffers.Request, capacity);
        if (length < 0) return length;
        // Held over the write and the read, because the answer is fetched by a separate command.
        // Until the read is done, each exit has to release it.
        bool locked = TakeDeviceLock(device, parms);
        int sent = LegacySend(device, parms, chainCode, buffers.Request, static_cast<u32>(length));
        if (sent == SYSC_ERR_CONFLICT) {
            if (locked) corvReleaseDeviceLock(device);
            return sent;
        }
        if (sent != 0) {
            TUL_SYS_ERROR("syscall send ioctl failed.");
            if (locked) corvReleaseDeviceLock(device);
            if (pair++ == 1) return SYSC_ERR_SEND;
            continue;
        }
        buffers.Reply = static_cast<u8*>(TulOsMalloc(allocation + kLegacySlack, 3, 0));
        if (buffers.Reply == nullptr) {
            if (locked) corvReleaseDeviceLock(device);
            TUL_SYS_ERROR("calloc of syscall buffer failed");
            return SYSC_ERR_MEMORY;
        }
        std::memset(buffers.Reply, 0, allocation + kLegacySlack);
        u32 received = 0;
        int read = TulReadBuffer(device, chainCode, buffers.Reply, allocation, &received);
        // Released before the reply is examined, so that the busy wait below does not keep others
        // from the device.
        if (locked) corvReleaseDeviceLock(device);
        if (read != 0) {
            TUL_SYS_ERROR("syscall recv ioctl failed");
            if (read == kTransportGone) return SYSC_ERR_TRANSPORT;
            if (pair++ == 1) return SYSC_ERR_RECV;
            continue;
        }
        // A reply shorter than a record header is rejected before its fields are read.
        if (received < TUL_RECORD_HEADER) {
            TUL_SYS_ERROR("Order 17 header validation failed: %u bytes received", received);
            return SYSC_ERR_HEADER;
        }
        int header = corvLegacyCheckHeader(parms, chainCode, buffers.Reply);
        if (header != 0) return header;
        if (buffers.Reply[9] == 0x95) {
            TUL_SYS_ERROR("System call failed due to system busy, retries begin...");
            TulOsSleep(busyDelay);
            // With the default limit of 25, the 26th busy reply ends the retries and goes through
            // corvLegacyCopyAnswer like any other.
            if (++busyTries <= busyLimit) {
                // A busy answer shows that the exchange itself worked, so the count of failed
                // exchanges starts afresh.
                pair = 0;
                continue;
            }
            TUL_SYS_ERROR("System call retries exhausted for system busy condition");
        }
        return corvLegacyCopyAnswer(parms, buffers.Reply, received, allocation, result);
    }
}

namespace {

// One format-6 call's buffers and the state it keeps from pass to pass.
struct Format6Call {
    u8* Request = nullptr;
    u32 RequestRoom = 0;
    u8* Reply = nullptr;
    // A private copy of bytes from the last reply or from the caller's resume data, sent in place
    // of the extra data on the next pass.
    u8* Continuation = nullptr;
    u32 ContinuationLength = 0;
    ~Format6Call() {
        if (Request != nullptr) TulOsFree(Request);
        if (Reply != nullptr) TulOsFree(Reply);
        if (Continuation != nullptr) TulOsFree(Continuation);
    }
    // The new copy is made before the old one is freed, so a failed allocation leaves the old
    // continuation intact. A length of 0 drops it.
    bool Keep(const u8* bytes, u32 length) {
        u8* copy = length != 0 ? static_cast<u8*>(TulOsMalloc(length, 3, 0)) : nullptr;
        if (length != 0 && copy == nullptr) return false;
        if (length != 0) std::memcpy(copy, bytes, length);
        if (Continuation != nullptr) TulOsFree(Continuation);
        Continuation = copy;
        ContinuationLength = length;
        return true;
    }
};

// The WRITE BUFFER of one pass, tried twice, each try under the device lock, and its READ BUFFER.
int Format6Exchange(TulDevice* device, const sys_parms* parms, u16 chainCode, Format6Call* call, u32 length,
                    u32* received) {
    int sent = -1;
    bool locked = false;
    for (int attempt = 0; attempt < 2 && sent != 0; attempt++) {
        if (!parms->no_device_lock) {
            if (corvAquireDeviceLockX(device, 0) != 0) {
                TUL_SYS_ERROR("Failed to aquire format6 lock");
                return SYSC_ERR_CHAIN;
            }
            locked = true;
        }
        TulCdbError error;
        std::memset(&error, 0, sizeof error);
        sent = TulWriteBuffer(device, chainCode, call->Request, length, &error);
        // A failed try gives the lock back before the next takes it again; after a good write it
        // stays held for the read.
        if (sent != 0 && locked) {
            corvReleaseDeviceLock(device);
            locked = false;
        }
    }
    if (sent != 0) {
        TUL_SYS_ERROR("SCSI 3B Failed, status %d", sent);
        return sent;
    }
    // Allocated once and kept in the call for later passes; the clearing below removes the
    // previous pass's answer.
    if (call->Reply == nullptr) call->Reply = static_cast<u8*>(TulOsMalloc(TUL_FORMAT6_REPLY, 3, 0));
    if (call->Reply == nullptr) {
        if (locked) corvReleaseDeviceLock(device);
        return SYSC_ERR_MEMORY;
    }
    std::memset(call->Reply, 0, TUL_FORMAT6_REPLY);
    int read = TulReadBuffer(device, chainCode, call->Reply, TUL_FORMAT6_REPLY, received);
    if (locked) corvReleaseDeviceLock(device);
    if (read != 0) TUL_SYS_ERROR("SCSI 3C Failed, status %d", read);
    return read;
}

}  // namespace

int corvOsSysCall_format6(TulDevice* device, sys_parms* parms, sys_result* result) {
    if (device == nullptr || parms == nullptr || result == nullptr) return SYSC_ERR_NO_BUFFER;
    // The default is written into the caller's parameters and stays there; finish restores only
    // the start entry and count.
    if (parms->poll_budget == 0) parms->poll_budget = 100;
    result->ext_data_filled = 0;
    result->data_length = 0;
    result->num_recs = 0;
    u32 start = parms->start_entry, count = parms->entry_count;
    // Each exit below goes through finish, so changes to these two fields during the passes do not
    // outlast the call.
    auto finish = [&](int status) {
        parms->start_entry = start;
        parms->entry_count = count;
        return status;
    };
    Format6Call call;
    u16 chainCode = 0;
    // A resumed call sends the caller's extra data as the continuation. Its chain code is drawn
    // here, which is why the first pass then skips drawing one.
    if (parms->resume) {
        if (corvGetChainCode(&chainCode) != 0) return finish(SYSC_ERR_CHAIN);
        if (parms->extra_data_length != 0 && parms->extra_data == nullptr) return finish(SYSC_ERR_NO_BUFFER);
        if (!call.Keep(static_cast<const u8*>(parms->extra_data), parms->extra_data_length))
            return finish(SYSC_ERR_MEMORY);
    }
    u32 flags = 0;
    bool retried = false;
    for (u32 pass = 1;; pass++) {
        if (pass == 1 && !parms->resume && corvGetChainCode(&chainCode) != 0) return finish(SYSC_ERR_CHAIN);
        u32 dataLength = call.ContinuationLength != 0 ? call.ContinuationLength : parms->extra_data_length;
        if (call.ContinuationLength == 0 && dataLength != 0 && parms->extra_data == nullptr)
            return finish(SYSC_ERR_NO_BUFFER);
        u32 length = TUL_QEL_HEADER + TUL_FORMAT6_HEADER + dataLength;
        // The old buffer can be dropped without copying, since the request is built anew in each
        // pass.
        if (length > call.RequestRoom) {
            if (call.Request != nullptr) TulOsFree(call.Request);
            call.Request = static_cast<u8*>(TulOsMalloc(length, 3, 0));
            call.RequestRoom = call.Request != nullptr ? length : 0;
            if (call.Request == nullptr) return finish(SYSC_ERR_MEMORY);
        }
        u32 crc = 0;
        if (format6_PrepareQelHeader(device, call.Request, length, chainCode) != 0) {
            TUL_SYS_ERROR("Failed to create QEL header");
            return finish(SYSC_ERR_CHAIN);
        }
        // Produces the crc that the post-processing of this pass's reply is given; flags lives
        // outside the loop and carries over from pass to pass.
        if (format6_PrepareSyscallHeader(device, parms, call.Request + TUL_QEL_HEADER, parms->extra_data_length,
                                         static_cast<const u8*>(parms->extra_data), call.ContinuationLength,
                                         call.Continuation, &flags, &crc) != 0) {
            TUL_SYS_ERROR("Failed to create syscall header");
            return finish(SYSC_ERR_SEND);
        }
        int status;
        u32 contOffset = 0, contLength = 0;
        for (;;) {
            u32 received = 0;
            status = Format6Exchange(device, parms, chainCode, &call, length, &received);
            if (status != 0) return finish(status);
            status = parms->use_ext_data
                         ? format6_PostProcessExtData(device, parms, call.Reply, received, result, crc, &contOffset, &contLength)
                         : format6_PostProcess(device, parms, call.Reply, received, result, crc, &contOffset, &contLength);
            // The identical request is sent once more at most, and since retried lives outside the
            // pass loop, that is once for the whole call. Calls 0x8000 to 0x8FFF get no repeat.
            if (status != SYSCALL_BAD_BUFF_PARAM_HEADER || retried || (parms->syscall >= 0x8000 && parms->syscall <= 0x8FFF))
                break;
            TUL_SYS_ERROR("post process returned SYSCALL_BAD_BUFF_PARAM_HEADER, retrying syscall");
            retried = true;
        }
        if (status == SYSCALL_BAD_BUFF_PARAM_HEADER)
            TUL_SYS_ERROR("post process returned SYSCALL_BAD_BUFF_PARAM_HEADER, call has been retried, or is active.");
        if (status != SYSC_POLL) return finish(status);
        if (pass >= kMaxPolls) {
            TUL_SYS_ERROR("Reached maximum number of polls");
            return finish(SYSC_ERR_POLLS);
        }
        // The general limit is 250 passes, but an answer with return code 0xB0 is given up from
        // pass 40 on.
        if (pass >= kMaxUpgradePolls && result->order17_rc == 0xB0) {
            TUL_SYS_ERROR("Reached maximum number of NDU polls");
            return finish(SYSC_ERR_NDU_POLLS);
        }
        // The bytes have to be copied out because the next exchange clears the reply. With a zero
        // length the earlier continuation, if there is one, is sent again.
        if (contLength != 0 && !call.Keep(call.Reply + contOffset, contLength)) return finish(SYSC_ERR_MEMORY);
    }
}

int corvSysCall(TulDevice* device, sys_parms* parms, sys_result* result, int trace) {
    if (trace) TulSetDebugBits(TUL_DBG_SYS);
    if (device == nullptr || parms == nullptr) return SYSC_ERR_NO_BUFFER;
    // via_inlines wins over force_legacy when both are set. Without either, the level decides.
    if (parms->force_legacy || parms->via_inlines || TulLevelLow(device) < TUL_FORMAT6_LEVEL)
        return parms->via_inlines ? corvSysCallViaInlines(device, device->Name, parms, result, trace)
                                  : corvOsSysCall(device, device->Name, parms, result, trace);
    return corvOsSysCall_format6(device, parms, result);
}

namespace {

// One part of a legacy multi-record answer: its record header and the records wholly inside it.
struct RecordPart {
    u32 Bytes = 0;  // answer bytes after the record header
    u32 Records = 0, PerRecord = 0, First = 0, Max = 0;
};

RecordPart PartOf(const sys_result* scratch) {
    RecordPart part;
    u32 n = scratch->data_length;
    // An answer shorter than the header gives an all-zero part, which WholeRecords turns into zero
    // records.
    if (n < TUL_RECORD_HEADER) return part;
    const u8* h = scratch->data;
    part.Bytes = n - TUL_RECORD_HEADER;
    part.Records = TulGet16(h);
    part.PerRecord = TulGet16(h + 2);
    part.First = TulGet16(h + 4);
    part.Max = TulGet16(h + 6);
    return part;
}

u32 WholeRecords(u32 bytes, u32 perRecord, u32 stated) {
    // 1000 bytes at 300 per record hold 3 whole records, so a stated count of 5 yields 3 and a
    // count of 2 stays 2. Without a record size the stated count is taken, unless there are no
    // bytes.
    if (perRecord == 0) return bytes == 0 ? 0 : stated;
    u32 whole = bytes / perRecord;
    return stated < whole ? stated : whole;
}

int ComplexFailure(const sys_parms* parms, int status, bool format6) {
    // These two statuses are not logged: they mean the answer is incomplete, and
    // corvComplexSysCall acts on them. The status itself passes through unchanged.
    if (status < 0 && status != SYSC_ERR_TOO_BIG && status != SYSC_ERR_CUT)
        TUL_SYS_ERROR(format6 ? "Format 6 system call 0x%x, failed with return code: %d"
                              : "System call 0x%x, failed with return code: %d",
                      parms->syscall, status);
    return status;
}

}  // namespace

int corvComplexSysCall(TulDevice* device, sys_parms* parms, sys_result* result, int trace) {
    if (device == nullptr || parms == nullptr) return SYSC_ERR_NO_BUFFER;
    if (TulLevelLow(device) >= TUL_FORMAT6_LEVEL && (!parms->force_legacy || device->DeviceKind == kServiceProcessor))
        return ComplexFailure(parms, corvSysCall(device, parms, result, trace), true);
    if (result == nullptr) {
        TUL_SYS_ERROR("null value for syscall_results_p");
        return SYSC_ERR_NO_RESULT;
    }
    result->data_length = 0;
    result->ext_data_filled = 0;
    result->format = 0;
    result->num_recs = 0;
    auto* scratch = static_cast<sys_result*>(TulOsMalloc(sizeof(sys_result), 3, 0));
    if (scratch == nullptr) {
        TUL_SYS_ERROR("calloc of tmp syscall buffer failed with errno = %d", 0);
        return SYSC_ERR_TMP_MEMORY;
    }
    std::memset(scratch, 0, sizeof *scratch);
    u32 callerStart = parms->start_entry, callerCount = parms->entry_count;
    int status = ComplexFailure(parms, corvSysCall(device, parms, scratch, trace), false);
    // Copied before the failure test so that the caller gets the return code of a failed call too.
    result->order17_rc = scratch->order17_rc;
    if (status != 0 && status != SYSC_ERR_TOO_BIG && status != SYSC_ERR_CUT) {
        TulOsFree(scratch);
        return status;
    }
    bool ext = parms->use_ext_data != 0 && result->ext_data_buffer != nullptr;
    u8* dest = ext ? static_cast<u8*>(result->ext_data_buffer) : result->data;
    u32 space = ext ? result->ext_data_length : static_cast<u32>(sizeof result->data);
    RecordPart part = PartOf(scratch);
    result->format = scratch->format;
    result->bytes_per_rec = part.PerRecord;
    result->first_record_number = part.First;
    result->max_record_number = part.Max;
    u32 offset = part.Bytes < space ? part.Bytes : space;
    if (ext && space < part.Bytes) status = SYSC_ERR_TOO_BIG;
    std::memcpy(dest, scratch->data + TUL_RECORD_HEADER, offset);
    u32 retrieved = WholeRecords(offset, part.PerRecord, part.Records);
    int started = status;
    // Without an extended buffer, a too-big answer ends after its first part; a cut one is fetched
    // again either way.
    if ((started == SYSC_ERR_TOO_BIG && ext) || started == SYSC_ERR_CUT) {
        if (started == SYSC_ERR_CUT) {
            retrieved = 0;
            offset = 0;
            // A cut answer is discarded and fetched again from the start in portions of at most
            // 0x7F00 bytes: at 100 bytes a record, 32512 / 100 asks for 325 records at a time. A
            // missing or too large record size leads to single records.
            parms->entry_count = part.PerRecord != 0 && part.PerRecord < SYSCALL_MAX_XFER_LEN ? 0x7F00 / part.PerRecord : 1;
        }
        int last = started;
        while (retrieved < callerCount && offset < space) {
            // Continues behind the records already held: from start 10 with 325 retrieved, the
            // next request begins at 335, and for a total of 400 the count is trimmed to 75 below.
            parms->start_entry = callerStart + retrieved;
            TUL_SYS_ERROR("last_dir=%d, start_entry=%d, last_record_offset=%d, total_records_retrieved=%d", 0,
                          callerStart, 0, retrieved);
            if (parms->entry_count > callerCount - retrieved) parms->entry_count = callerCount - retrieved;
            last = ComplexFailure(parms, corvSysCall(device, parms, scratch, trace), false);
            // The records gathered so far are kept and reported along with the error.
            if (last != 0 && last != SYSC_ERR_TOO_BIG) {
                status = last;
                break;
            }
            part = PartOf(scratch);
            u32 records = WholeRecords(part.Bytes, part.PerRecord, part.Records);
            // No whole record means no progress, and without this exit the same request could
            // repeat without end.
            if (records == 0) break;
            u32 bytes = part.PerRecord != 0 ? records * part.PerRecord : part.Bytes;
            if (bytes > space - offset) {
                result->order17_rc = 0x84;
                status = SYSC_ERR_TOO_BIG;
                // Only whole records go into the remaining space: 250 bytes at 100 a record take
                // 2. Without a record size nothing of this part is copied.
                u32 fit = part.PerRecord != 0 ? (space - offset) / part.PerRecord : 0;
                std::memcpy(dest + offset, scratch->data + TUL_RECORD_HEADER, fit * part.PerRecord);
                offset += fit * part.PerRecord;
                retrieved += fit;
                break;
            }
            std::memcpy(dest + offset, scratch->data + TUL_RECORD_HEADER, bytes);
            offset += bytes;
            retrieved += records;
            status = last;
            // Goes on while the parts end as the first did, or after a cut while the smaller
            // requests succeed; a too-big series ends with the first status of 0.
            bool goOn = last == started || (started == SYSC_ERR_CUT && last == 0);
            if (!goOn || part.First + records >= part.Max) break;
        }
        // Each smaller request may succeed while the caller's range is still unfinished; this
        // reports that more records remain.
        if (started == SYSC_ERR_CUT && status == 0 && retrieved < callerCount && retrieved < part.Max)
            status = SYSC_ERR_TOO_BIG;
    }
    if (ext)
        result->ext_data_filled = offset;
    else
        result->data_length = static_cast<u16>(offset);
    result->num_recs = retrieved;
    parms->start_entry = callerStart;
    parms->entry_count = callerCount;
    TulOsFree(scratch);
    return status;
}
