// What the benchmarks share: medians, the machine's load, resident memory, and the test
// server with a random login for the run.
#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <unistd.h>
#include <vector>

namespace bench {

inline double median(std::vector<double> values)
{
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The load averages and the number of processors, as one line: figures taken on a busy
/// machine are read with that in mind.
inline QString machineLoad()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    QString load = file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                                  : QStringLiteral("unknown");
    const QStringList parts = load.split(QLatin1Char(' '));
    if (parts.size() >= 3) {
        load = parts.mid(0, 3).join(QLatin1Char(' '));
    }
    return QStringLiteral("load average %1 (1, 5, 15 min) on %2 processors")
        .arg(load)
        .arg(sysconf(_SC_NPROCESSORS_ONLN));
}

/// A field of /proc/self/status in bytes (VmRSS, VmHWM); -1 when it cannot be read.
inline qint64 statusBytes(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

/// Starts the peak (VmHWM) over from the resident size now.
inline bool resetPeak()
{
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

inline double mib(qint64 bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

} // namespace bench
