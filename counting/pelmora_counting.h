/* pelmora_counting.h - counting tracks over lines and in zones.
 *
 * A counter holds named lines and zones and follows the tracks a tracker
 * reports. Per frame a host calls pelmora_counter_begin, hands over the
 * tracker's reports (in its callbacks, or afterwards from a record of them)
 * and calls pelmora_counter_end, which gives the frame's counting events.
 *
 * Geometry, exact for integer coordinates on every machine (64-bit integer
 * orientation tests, widened where the products need more):
 *  anchor  a track's anchor is the centre of its box, (x + width / 2,
 *          y + height / 2), kept in half pixels.
 *  line    a directed segment START -> END. A track crosses it when the step
 *          between its anchors at two consecutive updates has the two anchors
 *          strictly on opposite sides and meets the segment strictly between
 *          its ends; a step through an end point, or past the segment, is no
 *          crossing. An anchor exactly on the line (the straight line
 *          through the ends, beyond them too) has no side: a step onto
 *          the line counts nothing, and the step that leaves it counts a
 *          crossing when it goes on to the other side than the track came
 *          from, from a point strictly between the ends (so a slow track
 *          whose anchor lands on the line is counted once, and one that
 *          touches the line and turns back is not; one that slides along
 *          the line from beyond an end onto the segment keeps the side it
 *          came onto the line from). From the left of
 *          START -> END to its right, as seen on the image (y down), is `in`
 *          (door (0,120) -> (320,120): moving down the image is in); the
 *          other way `out`. Each crossing counts, back and forth.
 *  zone    a simple polygon of three or more points. A track is inside when
 *          its anchor is strictly inside (the border is outside). It enters
 *          at the first update inside, and exits at the first update outside
 *          or when it is removed while inside; an exit carries the time spent
 *          inside: from the enter's frame to the exit's, or to the track's
 *          last update when it was removed.
 *
 * History: a track's first update only places its anchor; its zone states
 * start outside, and it has come onto no line. An update of a track that took part in a split or merge of
 * the same frame (the track that split, every track it split into, the
 * merged blob's track) re-bases the anchor: the jump counts no crossing and
 * changes no zone state (a jump onto a line keeps the side the track came
 * from, as any step does, so leaving the line to the other side counts); the track's next ordinary update brings its
 * zone states up to date. So a track that appears inside a zone, or is carried into one by a merge, enters at its
 * next update there. A step across a zone that stays outside at both ends enters nothing.
 *
 * Events come in the order of the reports that caused them (the tracker
 * reports removals before updates): for an update its crossings in line
 * order, then its enters and exits in zone order; for a removal its exits in
 * zone order.
 *
 * Memory: a counter keeps one record per live track (a byte per line, a
 * byte and a time per zone), freed at its removal. When memory runs out a
 * call returns -1; pelmora_counter_end then gives no events and the frame's
 * counting may be partly done. No call aborts.
 *
 * Threads: a counter is used by one thread at a time. */
#ifndef PELMORA_COUNTING_H
#define PELMORA_COUNTING_H

#include <stddef.h>
#include <stdint.h>

#ifndef PELMORA_COUNTING_API
#define PELMORA_COUNTING_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of definitions (pelmora_counter_add_definition). */
#define PELMORA_COUNT_LINE 0
#define PELMORA_COUNT_ZONE 1

/* Kinds of events. */
#define PELMORA_COUNT_CROSS 0
#define PELMORA_COUNT_ENTER 1
#define PELMORA_COUNT_EXIT 2

/* Directions of a crossing. */
#define PELMORA_COUNT_IN 1
#define PELMORA_COUNT_OUT 2

/* Coordinates of lines and zones lie within this many pixels of 0. */
#define PELMORA_COUNT_MAX_COORD 1073741824

typedef struct pelmora_count_event {
    int kind;         /* PELMORA_COUNT_CROSS, _ENTER or _EXIT */
    int shape;        /* the line's index (cross) or the zone's (enter, exit) */
    int id;           /* the track */
    int direction;    /* cross: PELMORA_COUNT_IN or PELMORA_COUNT_OUT; else 0 */
    int64_t dwell_ns; /* exit: nanoseconds inside; else 0 */
} pelmora_count_event;

typedef struct pelmora_counter pelmora_counter;

/* A counter without lines or zones; NULL when memory runs out. */
PELMORA_COUNTING_API pelmora_counter *pelmora_counter_create(void);
/* Accepts NULL. */
PELMORA_COUNTING_API void pelmora_counter_delete(pelmora_counter *counter);

/* Definitions, before the first frame. Each returns the new line's or
 * zone's index (lines and zones are numbered apart, from 0), or -1 with the
 * reason in `why` (one line, at most `why_size` bytes with its 0; `why` may
 * be NULL). Refused: a name that is empty, holds ',', ';' or '=', is not
 * UTF-8 (shortest form), holds a control character (C0, DEL, C1), a line or
 * paragraph separator or a bidirectional mark, embedding, override or
 * isolate (U+061C, U+200E-F, U+202A-E, U+2066-9), or is taken by another
 * line or zone; a coordinate beyond
 * PELMORA_COUNT_MAX_COORD; a line whose ends are one point; a zone of fewer
 * than three points, with a point repeated next to itself, or whose edges
 * cross or touch other than at their shared corners; a definition after
 * pelmora_counter_begin. */
PELMORA_COUNTING_API int pelmora_counter_add_line(pelmora_counter *counter, const char *name, int x1, int y1, int x2,
                                                  int y2, char *why, size_t why_size);
/* `xy` holds `points` pairs x, y. */
PELMORA_COUNTING_API int pelmora_counter_add_zone(pelmora_counter *counter, const char *name, const int *xy,
                                                  int points, char *why, size_t why_size);
/* A definition as text: NAME=X1,Y1,X2,Y2 for a line, NAME=X1,Y1,X2,Y2,X3,Y3[,...]
 * for a zone; integers, spaces around a number allowed. Also refused: no
 * '=', a number that is not an integer, a line without exactly four
 * numbers, an odd count of numbers for a zone. */
PELMORA_COUNTING_API int pelmora_counter_add_definition(pelmora_counter *counter, int kind, const char *definition,
                                                        char *why, size_t why_size);

/* What was defined. Out-of-range indices give 0 and NULL. */
PELMORA_COUNTING_API int pelmora_counter_lines(const pelmora_counter *counter);
PELMORA_COUNTING_API int pelmora_counter_zones(const pelmora_counter *counter);
PELMORA_COUNTING_API const char *pelmora_counter_line_name(const pelmora_counter *counter, int line);
PELMORA_COUNTING_API const char *pelmora_counter_zone_name(const pelmora_counter *counter, int zone);
/* The number of points (2 for a line); the first `capacity` of them are
 * written to `xy` as pairs x, y (`xy` may be NULL when capacity is 0). */
PELMORA_COUNTING_API int pelmora_counter_line_points(const pelmora_counter *counter, int line, int *xy, int capacity);
PELMORA_COUNTING_API int pelmora_counter_zone_points(const pelmora_counter *counter, int zone, int *xy, int capacity);

/* Totals since creation: crossings of a line in one direction
 * (PELMORA_COUNT_IN or _OUT), enters or exits of a zone (PELMORA_COUNT_ENTER
 * or _EXIT); 0 for anything else. */
PELMORA_COUNTING_API int64_t pelmora_counter_line_count(const pelmora_counter *counter, int line, int direction);
PELMORA_COUNTING_API int64_t pelmora_counter_zone_count(const pelmora_counter *counter, int zone, int kind);

/* One frame: begin with its time, the tracker's reports of the frame in any
 * order, then end. begin drops the previous frame's events. The reports
 * take what the tracker's callbacks receive (a box for an update); ids are
 * lent for the call. Each returns 0, or -1 for a NULL counter, a call
 * outside begin and end, a NULL list with a positive count, or no memory. */
PELMORA_COUNTING_API int pelmora_counter_begin(pelmora_counter *counter, int64_t time_ns);
PELMORA_COUNTING_API int pelmora_counter_update(pelmora_counter *counter, int id, int x, int y, int width,
                                                int height);
PELMORA_COUNTING_API int pelmora_counter_split(pelmora_counter *counter, int id, const int *ids, int count);
PELMORA_COUNTING_API int pelmora_counter_merge(pelmora_counter *counter, int id, const int *ids, int count);
PELMORA_COUNTING_API int pelmora_counter_remove(pelmora_counter *counter, int id);
/* Counts the frame. Returns its number of events, or -1 (see Memory, and
 * the reports' failures: a frame with a failed report counts nothing). */
PELMORA_COUNTING_API int pelmora_counter_end(pelmora_counter *counter);
/* The events of the last frame ended, valid until the next begin or delete;
 * `count` gets their number (may be NULL). */
PELMORA_COUNTING_API const pelmora_count_event *pelmora_counter_events(const pelmora_counter *counter, int *count);

#ifdef __cplusplus
}
#endif
#endif
