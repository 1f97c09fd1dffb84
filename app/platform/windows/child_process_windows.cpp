#include "platform/child_process.h"

#include <QObject>
#include <QProcess>

#include <windows.h>

namespace {

// One job for the program's children; its handle closes with the program,
// and the job's limit then kills every process in it.
HANDLE programJob()
{
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        }
        return created;
    }();
    return job;
}

} // namespace

void ChildProcess::endWithParent(QProcess &process)
{
    QObject::connect(&process, &QProcess::started, &process, [&process] {
        const HANDLE job = programJob();
        if (!job)
            return;
        HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(process.processId()));
        if (!child)
            return;
        AssignProcessToJobObject(job, child);
        CloseHandle(child);
    });
}
