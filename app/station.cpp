/*
 * Hands face store changes to the queues of the joined sessions and waits out the threads of
 * closed cameras' passes. join() gives a session a sink that leads back to shareChange(), so a
 * change it makes returns to its own queue too.
 */
#include "app/station.h"

#include "detection/yolodetector.h"
#include "faces/facesession.h"
#include "faces/feranalyzer.h"
#include "faces/sfacerecognizer.h"
#include "faces/yunetdetector.h"

namespace velmora {

Station::Station(QObject *parent)
    : QObject(parent)
{}

Station::~Station()
{
    // The networks below go after the last pass that uses them.
    waitForRetired();
}

void Station::retire(std::function<void()> letGo)
{
    if (letGo)
        m_retired.emplace_back(std::move(letGo));
}

void Station::waitForRetired()
{
    for (std::thread &thread : m_retired)
        thread.join();
    // A thread can be joined only once, so the list is emptied.
    m_retired.clear();
}

void Station::join(FaceSession *session)
{
    if (!session || m_sessions.contains(session))
        return;
    // Bare pointers: a session must leave() before it is deleted.
    m_sessions.append(session);
    session->setChangeSink([this](const QVariantMap &record) { shareChange(record); });
}

void Station::leave(FaceSession *session)
{
    m_sessions.removeAll(session);
    if (session)
        session->setChangeSink({});
}

void Station::shareChange(const QVariantMap &record)
{
    for (FaceSession *session : std::as_const(m_sessions))
        session->changeQueue().push_back(record);
}

} // namespace velmora
