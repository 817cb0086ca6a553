// The timeline of a run on two CAN lines, from its record's steps: each line's steps side by side
// on one time axis, where their time went (bus busy, prescribed waits, rest) and when both lines
// were busy at once; as text and as an SVG picture that a browser shows. eol-report reads the
// steps; this header only lays them out.
#ifndef QX5_TIMELINE_H
#define QX5_TIMELINE_H

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qx5timeline {

struct Step {
    long long seq = 0;
    int line = 0;          // a step recorded without its line ran on line 0
    std::string what;      // kind, device and file
    bool timed = false;    // false: the step was cut and has no times
    double start = 0, wall = 0, bus = 0, waits = 0;
    std::string waits_text;  // the prescribed waits by rule
};

struct Interval {
    double from, to;
};

// The time a line was busy with steps: disjoint intervals in order.
inline std::vector<Interval> Busy(const std::vector<Step> &steps, int line)
{
    std::vector<Interval> spans;
    for (const Step &s : steps)
        if (s.timed && s.line == line && s.wall > 0) spans.push_back({s.start, s.start + s.wall});
    std::sort(spans.begin(), spans.end(), [](const Interval &a, const Interval &b) { return a.from < b.from; });
    std::vector<Interval> merged;
    for (const Interval &i : spans) {
        if (!merged.empty() && i.from <= merged.back().to)
            merged.back().to = std::max(merged.back().to, i.to);
        else
            merged.push_back(i);
    }
    return merged;
}

// Where two lines' busy times meet.
inline std::vector<Interval> Overlap(const std::vector<Interval> &a, const std::vector<Interval> &b)
{
    std::vector<Interval> out;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const double from = std::max(a[i].from, b[j].from), to = std::min(a[i].to, b[j].to);
        if (from < to) out.push_back({from, to});
        if (a[i].to < b[j].to) ++i;
        else ++j;
    }
    return out;
}

inline double Length(const std::vector<Interval> &intervals)
{
    double sum = 0;
    for (const Interval &i : intervals) sum += i.to - i.from;
    return sum;
}

struct Totals {
    double wall = 0, bus = 0, waits = 0;
    int steps = 0;
};

inline Totals LineTotals(const std::vector<Step> &steps, int line)
{
    Totals t;
    for (const Step &s : steps) {
        if (!s.timed || s.line != line) continue;
        t.wall += s.wall;
        t.bus += s.bus;
        t.waits += s.waits;
        t.steps++;
    }
    return t;
}

// What is left of a wall time; a difference within the rounding of the figures shows as 0.
inline double Rest(double wall, double accounted)
{
    const double rest = wall - accounted;
    return rest > -0.0005 && rest < 0.0005 ? 0.0 : rest;
}

// printf into a string (the texts here are short: a line of the table, an element of the picture).
template <typename... Args>
std::string Format(const char *format, Args... args)
{
    char text[512];
    snprintf(text, sizeof text, format, args...);
    return text;
}

inline std::string Shorten(const std::string &text, size_t width)
{
    return text.size() <= width ? text : text.substr(0, width - 1) + "~";
}

// Whether any step ran on line 1.
inline bool TwoLines(const std::vector<Step> &steps)
{
    for (const Step &s : steps)
        if (s.line == 1) return true;
    return false;
}

// Both lines side by side, in the order the steps started: line 0's on the left, line 1's on the
// right; then each line's totals, the time both were busy, and the run against the busier line.
inline std::string SideBySide(long long run, double run_wall, const std::vector<Step> &steps)
{
    std::vector<const Step *> order;
    for (const Step &s : steps) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const Step *a, const Step *b) {
        if (a->timed != b->timed) return a->timed;
        return a->timed && a->start < b->start;
    });
    std::string out = Format("timeline of run %lld, seconds from its start, both lines side by side: "
                             "wall = bus busy + prescribed waits + rest\n", run);
    const char kHalf[] = "step  %-30s  %6s  %6s  %6s  %6s";
    out += "     at  " + Format(kHalf, "line 0", "wall", "bus", "waits", "rest") + "  |  " +
           Format(kHalf, "line 1", "wall", "bus", "waits", "rest") + "\n";
    const std::string blank(Format(kHalf, "", "", "", "", "").size(), ' ');
    for (const Step *s : order) {
        std::string half;
        if (s->timed)
            half = Format("%4lld  %-30s  %6.3f  %6.3f  %6.3f  %6.3f", s->seq, Shorten(s->what, 30).c_str(), s->wall,
                          s->bus, s->waits, Rest(s->wall, s->bus + s->waits));
        else
            half = Format("%4lld  %-30s  (no times: the step was cut)", s->seq, Shorten(s->what, 30).c_str());
        const std::string at = s->timed ? Format("%7.3f", s->start) : std::string("      -");
        if (s->line == 1)
            out += at + "  " + blank + "  |  " + half + "\n";
        else
            out += at + "  " + half + "\n";
    }
    double busiest = 0;
    int busier = 0;
    for (int line = 0; line < 2; ++line) {
        const Totals t = LineTotals(steps, line);
        const std::vector<Interval> busy = Busy(steps, line);
        const double idle = busy.empty() ? 0.0 : busy.back().to - busy.front().from - Length(busy);
        out += Format("line %d: %d steps, wall %.3f s = bus %.3f + waits %.3f + rest %.3f; idle between its steps %.3f s\n",
                      line, t.steps, t.wall, t.bus, t.waits, Rest(t.wall, t.bus + t.waits), idle);
        if (t.bus + t.waits > busiest) {
            busiest = t.bus + t.waits;
            busier = line;
        }
    }
    const std::vector<Interval> both = Overlap(Busy(steps, 0), Busy(steps, 1));
    out += Format("both lines busy: %.3f s", Length(both));
    if (!both.empty()) out += Format(" (from %.3f to %.3f s)", both.front().from, both.back().to);
    out += "\n";
    out += Format("run: wall %.3f s; the busier line (%d) needs bus + waits %.3f s", run_wall, busier, busiest);
    if (busiest > 0) out += Format(": run / that = %.2f", run_wall / busiest);
    return out + "\n";
}

inline std::string Xml(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A tick distance of 1, 2 or 5 times a power of ten that gives about ten ticks over span seconds.
inline double TickStep(double span)
{
    if (span <= 0) return 1;
    const double raw = span / 10, power = pow(10, floor(log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

// The run as an SVG picture: one lane per line, each step a bar at its start, as long as its wall
// time and split into bus busy, prescribed waits and the rest; a band where both lines were busy;
// one time axis in seconds; a legend. Each bar carries its step as a tooltip and as attributes
// (class "step", data-line, data-seq), so that a reader can check the picture against the record.
inline std::string Svg(long long run, double run_wall, const std::vector<Step> &steps)
{
    const int lanes = TwoLines(steps) ? 2 : 1;
    double end = run_wall;
    for (const Step &s : steps)
        if (s.timed) end = std::max(end, s.start + s.wall);
    if (end <= 0) end = 1;
    const double left = 80, right = 30, width = 1200, plot = width - left - right, scale = plot / end;
    const double top = 60, lane_h = 90, bar_y = 38, bar_h = 30;
    const double axis_y = top + lanes * lane_h + 28, height = axis_y + 90;
    auto x = [&](double t) { return left + t * scale; };
    std::string out = Format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                             "font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"11\">\n",
                             width, height, width, height);
    out += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    const std::vector<Interval> both = Overlap(Busy(steps, 0), Busy(steps, 1));
    out += Format("<text x=\"%.0f\" y=\"24\" font-size=\"15\" font-weight=\"bold\">Run %lld: %.3f s on %d line%s",
                  left, run, run_wall, lanes, lanes == 2 ? "s" : "");
    if (lanes == 2) out += Format(", both lines busy %.3f s", Length(both));
    out += "</text>\n";
    for (int line = 0; line < lanes; ++line) {
        const Totals t = LineTotals(steps, line);
        const double y = top + line * lane_h;
        out += Format("<g class=\"lane\" data-line=\"%d\">\n", line);
        out += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>\n", left, y, plot,
                      lane_h - 6, line == 0 ? "#f4f6fa" : "#f7f4fa");
        out += Format("<text x=\"8\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">line %d</text>\n", y + bar_y + 14,
                      line);
        out += Format("<text x=\"8\" y=\"%.1f\" fill=\"#555555\">%.3f s</text>\n", y + bar_y + 28, t.wall);
        int label_row = 0;
        for (const Step &s : steps) {
            if (!s.timed || s.line != line) continue;
            const double x0 = x(s.start), w = s.wall * scale, by = y + bar_y;
            const double rest = std::max(0.0, s.wall - s.bus - s.waits);
            out += Format("<g class=\"step\" data-line=\"%d\" data-seq=\"%lld\" data-start=\"%.6f\" data-wall=\"%.6f\">\n",
                          line, s.seq, s.start, s.wall);
            out += "<title>" + Xml(Format("step %lld, line %d: %s\nstart %.3f s, wall %.3f s = bus %.3f + waits %.3f + rest %.3f",
                                          s.seq, line, s.what.c_str(), s.start, s.wall, s.bus, s.waits,
                                          Rest(s.wall, s.bus + s.waits)) +
                                   (s.waits_text.empty() ? std::string() : "\n" + s.waits_text)) +
                   "</title>\n";
            // The parts in proportion to the wall time (a bus time above it, measured apart, is cut to it).
            const double sum = s.bus + s.waits + rest;
            const double k = sum > 0 ? w / sum : 0;
            double at = x0;
            const struct {
                const char *cls, *fill;
                double part;
            } parts[] = {{"bus", "#3b78c9", s.bus}, {"waits", "#e8a33d", s.waits}, {"rest", "#b9bec6", rest}};
            for (const auto &p : parts) {
                out += Format("<rect class=\"%s\" x=\"%.3f\" y=\"%.1f\" width=\"%.3f\" height=\"%.1f\" fill=\"%s\"/>\n",
                              p.cls, at, by, p.part * k, bar_h, p.fill);
                at += p.part * k;
            }
            out += Format("<rect x=\"%.3f\" y=\"%.1f\" width=\"%.3f\" height=\"%.1f\" fill=\"none\" stroke=\"#333333\" "
                          "stroke-width=\"0.6\"/>\n",
                          x0, by, w, bar_h);
            // A label inside the bar when it fits (the step's number and what it did, else its
            // number and kind), else the number above it (two rows, so that neighbouring short
            // steps do not write over each other).
            std::string label = Format("%lld %s", s.seq, s.what.c_str());
            if (w < 6.2 * (double)label.size() + 6) label = Format("%lld %s", s.seq, s.what.substr(0, s.what.find(' ')).c_str());
            if (w >= 6.2 * (double)label.size() + 6) {
                out += Format("<text x=\"%.1f\" y=\"%.1f\" fill=\"#ffffff\">%s</text>\n", x0 + 3, by + bar_h / 2 + 4,
                              Xml(label).c_str());
            } else {
                out += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"9\" fill=\"#333333\">%lld</text>\n", x0,
                              by - 4 - 11 * (label_row % 2), s.seq);
                label_row++;
            }
            out += "</g>\n";
        }
        out += "</g>\n";
    }
    if (lanes == 2) {
        const double by = top + lanes * lane_h + 4;
        for (const Interval &i : both)
            out += Format("<rect class=\"both-busy\" x=\"%.3f\" y=\"%.1f\" width=\"%.3f\" height=\"8\" fill=\"#4caf50\" "
                          "data-from=\"%.6f\" data-to=\"%.6f\"/>\n",
                          x(i.from), by, (i.to - i.from) * scale, i.from, i.to);
        out += Format("<text x=\"8\" y=\"%.1f\" font-size=\"10\">both busy</text>\n", by + 8);
    }
    out += Format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333333\"/>\n", left, axis_y,
                  left + plot, axis_y);
    const double tick = TickStep(end);
    for (int n = 0; n * tick <= end + 1e-9; ++n) {
        const double t = n * tick;
        out += Format("<line x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"#333333\"/>\n", x(t), axis_y, x(t),
                      axis_y + 5);
        out += Format("<text x=\"%.2f\" y=\"%.1f\" text-anchor=\"middle\">%g s</text>\n", x(t), axis_y + 18, t);
    }
    const double ly = axis_y + 45;
    const struct {
        const char *fill, *text;
    } legend[] = {{"#3b78c9", "bus busy"}, {"#e8a33d", "prescribed waits"}, {"#b9bec6", "rest"}, {"#4caf50", "both lines busy"}};
    double lx = left;
    for (const auto &l : legend) {
        if (lanes == 1 && l.fill == legend[3].fill) break;
        out += Format("<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"12\" fill=\"%s\"/>\n", lx, ly - 10, l.fill);
        out += Format("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", lx + 20, ly, l.text);
        lx += 40 + 7.0 * (double)std::string(l.text).size();
    }
    return out + "</svg>\n";
}

}  // namespace qx5timeline

#endif
