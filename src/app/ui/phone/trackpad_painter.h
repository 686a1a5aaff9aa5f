#pragma once

#include "gesture/gesture_engine.h"

#include <QColor>
#include <QList>
#include <QRegion>
#include <QSizeF>

class QPainter;

namespace tw {

// Draws the trackpad surface from a snapshot of the gesture engine's drawing
// state: grid, drag-lock frame, trail, ribbons and finger marks. A pure
// function of its inputs; the screen builds a new one for every repaint
// request of the engine and paints nothing in between.
class TrackpadPainter {
public:
    struct Input {
        bool showGrid = true;
        QList<GestureEngine::TrailPoint> trail;   // empty when the trail is off
        QList<GestureEngine::Finger> pointers;    // insertion order
        bool dragLocked = false;
        QList<GestureEngine::RibbonPair> ribbonHistory; // oldest first
        bool edgeScrollActive = false;
        qint64 now = 0;                           // the engine clock's time of the snapshot
    };

    static inline const QColor purple{0x6C, 0x63, 0xFF};
    static inline const QColor cyan{0x00, 0xD4, 0xFF};
    static inline const QColor orange{0xFF, 0x6B, 0x35};
    static inline const QColor paleCyan{0x88, 0xFF, 0xFF};
    static inline const QColor pink{0xE3, 0x82, 0xA9};

    static constexpr double gridSpacing = 40;
    static constexpr double trailFadeMs = 1800;

    TrackpadPainter() = default;
    explicit TrackpadPainter(Input input) : m_in(std::move(input)) {}
    // Snapshot of the engine; showTrail false leaves the trail out.
    static TrackpadPainter fromEngine(const GestureEngine &engine, bool showGrid, bool showTrail);

    const Input &input() const { return m_in; }
    // The whole picture: paintBackdrop, then paintTouches.
    void paint(QPainter &p, QSizeF size) const;
    // The grid: the same for every picture of one size and dim state, so the
    // surface keeps it drawn once.
    void paintBackdrop(QPainter &p, QSizeF size) const;
    // Everything the fingers make: frame, trail, ribbons, finger marks.
    void paintTouches(QPainter &p, QSizeF size) const;
    // Where paintTouches may draw, in whole pixels: a repaint between two
    // pictures needs only the union of theirs.
    QRegion touchRegion(QSizeF size) const;
    // Whether going from `other` to this picture changes more than touchRegion says.
    bool changesBackdrop(const TrackpadPainter &other) const { return m_in.showGrid != other.m_in.showGrid; }

    // The live ribbon's width for fingers d px apart: 25 up to 50 px, 10 from 200 px.
    static double ribbonWidth(double distance);

private:
    void paintGrid(QPainter &p, QSizeF size) const;
    void paintDragLockFrame(QPainter &p, QSizeF size) const;
    void paintTrail(QPainter &p) const;
    void paintRibbonHistory(QPainter &p) const;
    void paintLiveRibbon(QPainter &p) const;
    void paintFingerMarks(QPainter &p) const;

    Input m_in;
};

// The faint boundary of the right-edge scroll strip.
class SideScrollBoundaryPainter {
public:
    explicit SideScrollBoundaryPainter(double stripWidth = GestureEngine::edgeStripWidth) : m_strip(stripWidth) {}
    void paint(QPainter &p, QSizeF size) const;

private:
    double m_strip;
};

} // namespace tw
