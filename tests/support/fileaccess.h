// Makes file modes bind a test that runs as root (CI does): root reads a
// mode-000 file through its file-access capabilities, so a test that needs
// "Permission denied" gives them up, for the calling thread (TNoAccessOverride)
// or for a child program (NoAccessOverridePrefix).
#pragma once

#include <QStringList>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QvTest {

/** While alive, the calling thread has no CAP_DAC_OVERRIDE and no
 *  CAP_DAC_READ_SEARCH in its effective set; they are given back at the end.
 *  Nothing to do for an unprivileged user. */
class TNoAccessOverride
{
public:
    TNoAccessOverride()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_changed = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~TNoAccessOverride()
    {
        if (m_changed)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    TNoAccessOverride(const TNoAccessOverride &) = delete;
    TNoAccessOverride &operator=(const TNoAccessOverride &) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_changed = false;
};

/** The command words that start a program without the two capabilities
 *  (empty for an unprivileged user): util-linux's setpriv drops them from the
 *  bounding set before the program runs. */
inline QStringList NoAccessOverridePrefix()
{
    if (::geteuid() != 0)
        return {};
    return {QStringLiteral("setpriv"), QStringLiteral("--bounding-set=-dac_override,-dac_read_search"),
            QStringLiteral("--")};
}

} // namespace QvTest
