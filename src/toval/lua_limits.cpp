#include "toval/lua_limits.h"

#include "toval/logger.h"

#include <QString>

namespace LuaUtils {

namespace {

// Scripts run on their host's thread only, and one run at a time per thread.
thread_local LogLimitScope *t_scope = nullptr;

} // namespace

LogLimitScope::LogLimitScope(Log::Logger &reportTo, int maxLines, qint64 maxBytes)
    : m_reportTo(reportTo), m_outer(t_scope), m_linesLeft(maxLines), m_bytesLeft(maxBytes)
{
    t_scope = this;
}

LogLimitScope::~LogLimitScope()
{
    t_scope = m_outer;
    if (m_droppedLines > 0) {
        m_reportTo.log(4, QStringLiteral("Script log output limited: %1 lines (%2 bytes) left out")
                              .arg(m_droppedLines)
                              .arg(m_droppedBytes));
    }
}

bool LogLimitScope::admitLine(std::size_t bytes) noexcept
{
    LogLimitScope *scope = t_scope;
    if (!scope) {
        return true;
    }
    const auto size = qint64(bytes);
    if (scope->m_linesLeft > 0 && size <= scope->m_bytesLeft) {
        --scope->m_linesLeft;
        scope->m_bytesLeft -= size;
        return true;
    }
    // Once a line was left out, later ones are too, so the log never shows a run out of order.
    scope->m_linesLeft = 0;
    ++scope->m_droppedLines;
    scope->m_droppedBytes += size;
    return false;
}

} // namespace LuaUtils
