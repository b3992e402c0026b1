# Writes an SVG plot of throughput against the number of connections from bench_load's table
# (rows "conns who requests errors req/s ..."): one line per agent, the connection counts
# evenly spaced in the order measured. Usage: awk -f throughput-svg.awk load.txt > plot.svg
function esc(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); return s }
$1 ~ /^[0-9]+$/ && NF >= 9 && $2 ~ /^[a-z]/ && $5 ~ /^[0-9.]+$/ {
    if (!($1 in xi)) { xi[$1] = nx; xs[nx++] = $1 }
    if (!($2 in wi)) { wi[$2] = nw; ws[nw++] = $2 }
    v[$2, $1] = $5
    if ($5 + 0 > ymax) ymax = $5 + 0
}
END {
    if (nx == 0) exit 1
    W = 640; H = 400; L = 70; R = 150; T = 30; B = 50
    pw = W - L - R; ph = H - T - B
    # A round top for the axis: 1, 2 or 5 times a power of ten.
    step = 1; while (step * 10 <= ymax) step *= 10
    top = step; while (top < ymax) top += (top < 2 * step ? step : (top < 5 * step ? step : 5 * step))
    if (top < ymax) top = ymax
    split("#1f77b4 #ff7f0e #2ca02c #d62728 #9467bd #8c564b #e377c2 #7f7f7f", col, " ")
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"12\">\n", W, H
    printf "<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", W, H
    printf "<text x=\"%d\" y=\"18\" text-anchor=\"middle\">requests per second against connections (bench_load)</text>\n", L + pw / 2
    for (k = 0; k <= 4; k++) {
        y = T + ph - ph * k / 4
        printf "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", L, y, L + pw, y
        printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", L - 6, y + 4, top * k / 4
    }
    for (i = 0; i < nx; i++) {
        x = L + (nx == 1 ? pw / 2 : pw * i / (nx - 1))
        printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, T + ph + 18, xs[i]
    }
    printf "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">connections kept busy (N)</text>\n", L + pw / 2, H - 10
    printf "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", L, T + ph, L + pw, T + ph
    printf "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\"/>\n", L, T, L, T + ph
    for (j = 0; j < nw; j++) {
        c = col[j % 8 + 1]; pts = ""
        for (i = 0; i < nx; i++) {
            if (!((ws[j], xs[i]) in v)) continue
            x = L + (nx == 1 ? pw / 2 : pw * i / (nx - 1)); y = T + ph - ph * v[ws[j], xs[i]] / top
            pts = pts sprintf("%.1f,%.1f ", x, y)
            printf "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"/>\n", x, y, c
        }
        printf "<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"/>\n", pts, c
        ly = T + 10 + 18 * j
        printf "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>\n", L + pw + 12, ly, L + pw + 32, ly, c
        printf "<text x=\"%d\" y=\"%d\">%s</text>\n", L + pw + 38, ly + 4, esc(ws[j])
    }
    print "</svg>"
}
