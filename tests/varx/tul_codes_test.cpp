// The library's status codes, each in its case, and what each case leaves undone.
#include <functional>

#include "tul_test_fixture.h"

namespace {

// Runs a table of cases, each a lambda with the code it must return and whether a command may
// reach the fake array. Before each case the loop discards the device, frees the context, resets
// the fake and starts the library again, so a case does not inherit what the one before left. The
// lambdas adjust the device or the fake further and then make the call under test. After each case
// the library is brought back up if the case left it stopped.
TEST_F(TulTest, EachStatusCodeInItsCase) {
    // Static so that the lambda in the RAD buffer case can name it without a capture.
    static TulOpenOptions radBuffer;
    radBuffer.RadBufferMode = 1;
    radBuffer.RadBufferSize = 4096;
    struct Case {
        const char* Name;
        const char* Revision;
        std::function<int(TulDevice*)> Run;
        int Result;
        bool Sends;  // whether a command reaches the array
    } cases[] = {
        {"open of no device", "5669", [](TulDevice*) { return TUL_open_device(nullptr, nullptr); }, TUL_ERR_NO_DEVICE, false},
        {"close of no device", "5669", [](TulDevice*) { return TUL_close_device(nullptr, 0); }, TUL_ERR_NO_DEVICE, false},
        {"open before start-up", "5669", [](TulDevice* d) { TulFreeContext(); return TUL_open_device(d, nullptr); },
         TUL_ERR_NOT_STARTED, false},
        {"a second start-up", "5669", [](TulDevice*) { return TUL_init(0, 0, TUL_VERSION, "again"); }, TUL_ALREADY_STARTED,
         false},
        {"another client version", "5669",
         [](TulDevice*) { TulFreeContext(); return TUL_init(0, 0, 0x04020000, "newer"); }, TUL_ERR_VERSION, false},
        {"no memory at start-up", "5669",
         [](TulDevice*) {
             // Without this the call would find the library started and return
             // TUL_ALREADY_STARTED, as in the case above.
             TulFreeContext();
             TulFake().FailAllocSize = 104;
             return TUL_init(0, 0, TUL_VERSION, "tests");
         },
         TUL_ERR_NOT_OPEN, false},
        {"a command to no device", "5669",
         [](TulDevice*) {
             const u8 cdb[6] = {};
             return TxCDB(cdb, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
         },
         TUL_ERR_NO_DEVICE, false},
        {"a command to a socket device", "5669",
         [](TulDevice* d) {
             // The fields are set by hand because a real open could send commands, and this case
             // allows none.
             d->IsOpen = 1;
             d->DeviceKind = 3;
             int three = TUL_Inquiry(d, nullptr);
             d->DeviceKind = 4;
             // One expected value covers both kinds: the code is passed on only if they agree.
             return three == TUL_Inquiry(d, nullptr) ? three : 0;
         },
         TUL_ERR_WRONG_DEVICE, false},
        {"capacity of a closed device", "5669", [](TulDevice* d) { return TUL_ReadCapacity(d); }, TUL_ERR_NOT_OPEN, false},
        {"capacity of a write-protected copy", "5265",
         [](TulDevice* d) {
             TulFake().Standard[108] = 0x09;
             TUL_open_device(d, nullptr);
             // Clears the commands the open sent, so the check for none sent speaks of the
             // capacity call alone.
             TulFakeReset();
             return TUL_ReadCapacity(d);
         },
         TUL_ERR_WRITE_PROTECTED, false},
        {"no RAD buffer", "5669",
         [](TulDevice* d) {
             TulFake().Standard[105] = 0x04;
             TulFake().FailAllocSize = 4096;
             int result = TUL_open_device(d, &radBuffer);
             // The open's code is passed on only if the device was left open and marked as a RAD
             // device with no buffer, so the failure must not undo the open.
             return d->IsOpen == 1 && d->RadDevice == 1 && d->RadBuffer == nullptr ? result : 0;
         },
         TUL_ERR_RAD_BUFFER, true},
        {"INQUIRY of a closed device", "5669", [](TulDevice* d) { return TUL_Inquiry(d, nullptr); }, TUL_ERR_NOT_OPEN, false},
        {"no memory for the INQUIRY copy", "5669",
         [](TulDevice* d) {
             d->IsOpen = 1;
             TulFake().FailAllocSize = TUL_INQUIRY_COPY;
             return TUL_Inquiry(d, nullptr);
         },
         TUL_ERR_NO_MEMORY, false},
        {"no memory for a midrange record", "5669",
         [](TulDevice* d) {
             TulFake().Standard = TulFakeInquiry("NYX", "RAID 5");
             TulFake().FailAllocSize = sizeof(TulMeridaneInfo);
             TUL_open_device(d, nullptr);
             // The open leaves the device marked but without its record. The refusal is still set,
             // so the second attempt fails as well.
             return d->IsMeridane == 1 && d->Meridane == nullptr ? TUL_Get_Meridane_Info(d) : 0;
         },
         TUL_ERR_NO_MEMORY, true},
        {"model check of a closed device", "5669", [](TulDevice* d) { return inq_check_corv4(d, nullptr, 0); },
         TUL_ERR_INQUIRY, false},
        {"model check of an older model", "5266",
         [](TulDevice* d) {
             d->IsOpen = 1;
             // The answer here is the model check's verdict: 1 for revision 5266, and 0 for 5669
             // in the next case.
             return inq_check_corv4(d, nullptr, 0);
         },
         1, true},
        {"model check of a newer model", "5669",
         [](TulDevice* d) {
             d->IsOpen = 1;
             return inq_check_corv4(d, nullptr, 0);
         },
         0, true},
    };
    for (const Case& c : cases) {
        TulFakeDiscard(&device_);
        TulFreeContext();
        TulFakeReset();
        ASSERT_EQ(TUL_init(0, 0, TUL_VERSION, "tests"), TUL_OK);
        std::strcpy(device_.Name, "PhysicalDrive7");
        TulFake().Standard = TulFakeInquiry("QEL", "SYMMETRIX", c.Revision);
        TulFake().Pages[0x83] = std::vector<u8>(40, 0);
        EXPECT_EQ(c.Run(&device_), c.Result) << c.Name;
        EXPECT_EQ(!TulFakeCdbs().empty(), c.Sends) << c.Name;
        // Lifted before the restart below, which would otherwise be refused its memory after the
        // start-up case.
        TulFake().FailAllocSize = 0;
        if (!TulStarted())
            TUL_init(0, 0, TUL_VERSION, "tests");
    }
}

}  // namespace
