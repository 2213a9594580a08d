// CNSharedMemory: a fixed table of T records in one System V shared-memory segment. The
// records are shared with every process forked after the attach; the object itself, and
// with it both sequence counters, stays private to each process.
#pragma once

#include <cstring>
#include <type_traits>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

template <typename T>
class CNSharedMemory {
    static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");

public:
    CNSharedMemory(int /*nKind*/, key_t uKey, int nFlag) : m_uKey(uKey), m_nFlag(nFlag) {}
    ~CNSharedMemory()
    {
        if (m_nShmID >= 0)
            RemoveMemory();
        m_spData = nullptr;
    }
    CNSharedMemory(const CNSharedMemory&) = delete;
    CNSharedMemory& operator=(const CNSharedMemory&) = delete;

    // The segment id, or a negative value; 0 without effect when a segment is already held.
    int GetMemory(int nCapacity)
    {
        if (m_nShmID >= 0)
            return 0;
        if (nCapacity <= 0)
            return -1;
        m_nSize = nCapacity;
        m_nShmID = shmget(m_uKey, sizeof(T) * static_cast<size_t>(nCapacity), m_nFlag);
        return m_nShmID;
    }

    // Attaches segment nID; the id, or -1 when it cannot be attached.
    int AttachMemory(int nID)
    {
        if (nID < 0)
            return m_nShmID;
        m_nShmID = nID;
        void* p = shmat(nID, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            m_spData = nullptr;
            return -1;
        }
        m_spData = static_cast<T*>(p);
        return m_nShmID;
    }

    void ResetMemory()
    {
        if (m_spData)
            memset(static_cast<void*>(m_spData), 0, sizeof(T) * static_cast<size_t>(m_nSize));
        m_nInSeq = 0;
        m_nOutSeq = 0;
    }

    // Marks the segment for removal: it lives on while any process is attached, and goes
    // with the last one, however that process ends.
    int RemoveMemory()
    {
        int nResult = shmctl(m_nShmID, IPC_RMID, nullptr);
        m_nShmID = -1;
        return nResult;
    }

    T& operator[](int i) { return m_spData[i]; }
    const T& operator[](int i) const { return m_spData[i]; }

    int PushEnd(const T& tRecord)
    {
        if (!m_spData || m_nInSeq >= m_nSize)
            return -1;
        memcpy(static_cast<void*>(&m_spData[m_nInSeq]), &tRecord, sizeof(T));
        return ++m_nInSeq;
    }

    int GetSize() const { return m_nSize; }
    int GetInputSequence() const { return m_nInSeq; }
    void SetInputSequence(int n) { m_nInSeq = n; }
    int GetOutputSequence() const { return m_nOutSeq; }
    void SetOutputSequence(int n) { m_nOutSeq = n; }
    bool IsAttached() const { return m_spData != nullptr; }

private:
    key_t m_uKey;
    int m_nFlag;
    int m_nShmID = -1;  // -1: none (0 is a valid segment id)
    T* m_spData = nullptr;
    int m_nSize = 0;
    int m_nInSeq = 0;
    int m_nOutSeq = 0;
};
