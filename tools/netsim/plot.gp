# Charts of one skelvin-netsim run from its CSV (one row per client per tick):
#
#   gnuplot -c tools/netsim/plot.gp RUN.csv [PREFIX] [CLIENTS]
#
# writes PREFIX-bandwidth.png (bytes down and up per client over time, one panel each),
# PREFIX-staleness.png, PREFIX-fragments.png (fragments lost and repaired per second, all
# clients) and PREFIX-rtt.png. Every chart spans the run's time and shades the ticks when a
# blackout cut the link (the CSV's `blackout` column, where it has one).
# PREFIX defaults to RUN without ".csv"; CLIENTS (default 16) caps the clients drawn one line
# each, the others are left out of the per-client charts. Columns are found by their names in
# the header line, so their order may change.

if (ARGC < 1) {
  print "usage: gnuplot -c plot.gp RUN.csv [PREFIX] [CLIENTS]"
  exit status 2
}
csv = ARG1
prefix = ARGC >= 2 && strlen(ARG2) > 0 ? ARG2 : (csv[strlen(csv)-3:] eq ".csv" ? csv[1:strlen(csv)-4] : csv)
maxClients = ARGC >= 3 ? int(ARG3) : 16

set datafile separator comma
set datafile columnheaders
# Each client's line skips the other clients' rows: they read as NaN, and NaN as missing, so
# the line goes on across them. An empty field (rtt_ms before the first estimate) is missing too.
set datafile missing NaN

# The cairo terminal where it is built in, the libgd one otherwise.
if (strstrt(GPVAL_TERMINALS, " pngcairo ") > 0) {
  set terminal pngcairo size 1200,600 font ",10" noenhanced
} else {
  set terminal png size 1200,600 noenhanced
}

# A column missing from the header (or holding nothing) would leave a chart silently empty.
do for [name in "tick time_ms client bytes_up bytes_down staleness_ticks fragments_lost fragments_repaired"] {
  undefine STATS_*
  stats csv using (column(name)) nooutput
  if (!exists("STATS_records") || STATS_records == 0) {
    print sprintf("plot.gp: %s has no column \"%s\"", csv, name)
    exit status 1
  }
}

stats csv using (column("client")) nooutput
clients = int(STATS_max) + 1
shown = clients < maxClients ? clients : maxClients
stats csv using (column("tick")):(column("time_ms")) nooutput
tickMs = STATS_max_x > STATS_min_x ? (STATS_max_y - STATS_min_y) / (STATS_max_x - STATS_min_x) : 1000.0 / 30
endSeconds = STATS_max_y / 1000.0

# The blackout column is optional (older CSVs lack it): 1 while the link was cut.
undefine STATS_*
stats csv using (column("blackout")) nooutput
shade = exists("STATS_records") && STATS_records > 0 && STATS_max > 0

only(c, value) = column("client") == c ? value : NaN
seconds = 'column("time_ms") / 1000.0'

set grid
set key outside right top
set xlabel "time (s)"
set xrange [0:endSeconds]
# The shade: client 0's rows (every client's link has the same blackouts), as a filled step on
# a second axis of 0 to 1, drawn first so that the lines lie on it.
set y2range [0:1]
set style fill transparent solid 0.18 noborder
cut = 'csv using (@seconds):(only(0, column("blackout"))) axes x1y2 with filledcurves x1 lc rgb "#7f8c8d" title "blackout"'
if (!shade) {
  cut = 'NaN notitle'
}
clientsShown = shown < clients ? sprintf(" (the first %d of %d clients)", shown, clients) : ""

# Bytes per tick over the tick's length: bytes per millisecond is kB/s. Down and up have scales
# a hundred times apart: one panel each, so that neither hides the other.
set output prefix . "-bandwidth.png"
# Fixed margins, so that the two panels' time axes line up.
set lmargin at screen 0.07
set rmargin at screen 0.86
set multiplot layout 2,1 title "Bandwidth per client" . clientsShown . ", tick of " . sprintf("%.1f", tickMs) . " ms"
set title "down (server to client)"
set ylabel "kB/s"
unset xlabel
plot @cut, for [c=0:shown-1] csv using (@seconds):(only(c, column("bytes_down") / tickMs)) \
       with lines lw 1.5 lc c+1 title sprintf("client %d", c)
set title "up (client to server)"
set xlabel "time (s)"
plot @cut, for [c=0:shown-1] csv using (@seconds):(only(c, column("bytes_up") / tickMs)) \
       with lines lw 1.5 lc c+1 title sprintf("client %d", c)
unset multiplot
unset lmargin
unset rmargin

set output prefix . "-staleness.png"
set title "Staleness: the server's tick minus the newest tick the client holds" . clientsShown
set ylabel "ticks"
plot @cut, for [c=0:shown-1] csv using (@seconds):(only(c, column("staleness_ticks"))) \
       with steps lw 1.5 lc c+1 title sprintf("client %d", c)

# smooth frequency adds up the values of the rows that fall into the same second.
set output prefix . "-fragments.png"
set title sprintf("Fragments lost and repaired per second, all %d clients", clients)
set ylabel "fragments"
set boxwidth 0.4
plot @cut, csv using (floor(@seconds) + 0.3):(column("fragments_lost")) smooth frequency \
       with boxes fs solid 0.6 noborder lc rgb "#c0392b" title "lost", \
     csv using (floor(@seconds) + 0.7):(column("fragments_repaired")) smooth frequency \
       with boxes fs solid 0.6 noborder lc rgb "#27ae60" title "repaired"

set output prefix . "-rtt.png"
set title "Round-trip time, the server's smoothed estimate" . clientsShown
set ylabel "ms"
plot @cut, for [c=0:shown-1] csv using (@seconds):(only(c, column("rtt_ms"))) \
       with lines lw 1.5 lc c+1 title sprintf("client %d", c)

unset output
