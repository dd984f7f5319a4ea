// Status report source: what the server status report needs of the server
// core beyond the database and the published server status, namely the
// version text and the device counts of the device supervision.
//
// The server installs its source once at start-up (and may remove it at
// shutdown); the report reads it on whichever thread renders it, a web
// connection's or the notification worker's. Until a source is installed,
// the report shows the program's own version text and no devices (0 of 0).
#pragma once

#include <QString>

#include <memory>

namespace Quorvel {
namespace Server {

class TStatusReportSource
{
public:
    virtual ~TStatusReportSource();

    /** The version text shown as "Server Version:". */
    virtual QString GetServerVersion() const = 0;
    /** Devices that are not disabled. Called from any thread. */
    virtual int GetEnabledDeviceCount() const = 0;
    /** Devices connected now. Called from any thread. */
    virtual int GetConnectedDeviceCount() const = 0;
};

/** Replaces the process-wide source; an empty pointer removes it. */
void SetStatusReportSource(std::shared_ptr<const TStatusReportSource> source);
/** A copy of the installed source, or the built-in one (the program's
 *  version text, no devices) when none is installed. Never empty. */
std::shared_ptr<const TStatusReportSource> GetStatusReportSource();

} // namespace Server
} // namespace Quorvel
