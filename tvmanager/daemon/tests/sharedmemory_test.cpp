#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sharedmemory.h"

namespace {

struct SRecord {
    int nValue;
    char szText[12];
};

bool MarkedForRemoval(int nID)
{
    struct shmid_ds ds;
    return shmctl(nID, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST);
}

}  // namespace

TEST(TvSharedMemory, PushEndStopsAtCapacityAndLeavesTheTableAlone)
{
    CNSharedMemory<SRecord> uTable(0, IPC_PRIVATE, 0600);
    int nID = uTable.GetMemory(3);
    ASSERT_GE(nID, 0);
    EXPECT_EQ(uTable.GetMemory(3), 0);  // already held: nothing new
    ASSERT_EQ(uTable.AttachMemory(nID), nID);
    uTable.RemoveMemory();
    uTable.ResetMemory();

    for (int i = 0; i < 3; ++i) {
        SRecord r = {i + 1, "job"};
        EXPECT_EQ(uTable.PushEnd(r), i + 1);
    }
    SRecord tBefore[3];
    memcpy(tBefore, &uTable[0], sizeof tBefore);
    SRecord r = {99, "late"};
    EXPECT_EQ(uTable.PushEnd(r), -1);
    EXPECT_EQ(memcmp(tBefore, &uTable[0], sizeof tBefore), 0);
    EXPECT_EQ(uTable.GetInputSequence(), 3);

    uTable.ResetMemory();
    EXPECT_EQ(uTable.GetInputSequence(), 0);
    EXPECT_EQ(uTable[2].nValue, 0);
    EXPECT_EQ(uTable.PushEnd(r), 1);
}

TEST(TvSharedMemory, MarkedSegmentStaysSharedWithForkedProcessesAndGoesWithThem)
{
    int nID;
    {
        CNSharedMemory<SRecord> uTable(0, IPC_PRIVATE, 0600);
        nID = uTable.GetMemory(4);
        ASSERT_GE(nID, 0);
        ASSERT_EQ(uTable.AttachMemory(nID), nID);
        EXPECT_EQ(uTable.RemoveMemory(), 0);  // marked at once
        EXPECT_TRUE(MarkedForRemoval(nID));
        uTable.ResetMemory();

        pid_t nPid = fork();
        if (nPid == 0) {
            // Each process has its own counters; the records are shared.
            uTable.SetInputSequence(2);
            SRecord r = {42, "child"};
            uTable.PushEnd(r);
            _exit(0);
        }
        int nStatus;
        waitpid(nPid, &nStatus, 0);
        EXPECT_EQ(uTable[2].nValue, 42);
        EXPECT_STREQ(uTable[2].szText, "child");
        EXPECT_EQ(uTable.GetInputSequence(), 0);
        shmdt(&uTable[0]);
    }
    // The last process detached: the segment is gone.
    struct shmid_ds ds;
    EXPECT_NE(shmctl(nID, IPC_STAT, &ds), 0);
}

TEST(TvSharedMemory, DestructorRemovesAnUnmarkedSegment)
{
    int nID;
    {
        CNSharedMemory<SRecord> uTable(0, IPC_PRIVATE, 0600);
        nID = uTable.GetMemory(1);
        ASSERT_GE(nID, 0);
    }
    struct shmid_ds ds;
    EXPECT_NE(shmctl(nID, IPC_STAT, &ds), 0);

    CNSharedMemory<SRecord> uBad(0, IPC_PRIVATE, 0600);
    EXPECT_EQ(uBad.GetMemory(0), -1);
    EXPECT_EQ(uBad.AttachMemory(-1), -1);
    EXPECT_EQ(uBad.PushEnd(SRecord{}), -1);  // nothing attached
}
