# Draws the ratios against GLib that scripts/bench_report.py wrote into
# `dir` as two PNG files in `out` (each only when it has data):
#   bench-vs-glib.png  every comparison with GLib's own way, as the library's
#                      advantage (log scale; right of 1x the library does
#                      better), with its goal marked
#   bench-scaling.png  the synchronous round trip from 1 to 64 callers, one
#                      line per number of CPUs the process could use
# Run as: gnuplot -e "dir='build-bench/chart'; out='docs'" scripts/bench_chart.gp
targets = dir.'/targets.tsv'
scaling = dir.'/scaling.tsv'
green = 0x2e7d32
red = 0xc62828
grey = 0x9e9e9e
colour(met) = met > 0 ? green : (met == 0 ? red : grey)
lo(x) = x < 1 ? x : 1
hi(x) = x > 1 ? x : 1

# rows, blocks, and the lowest and highest ratio or goal (low, high),
# from the report: gnuplot's own stats fail on a file without data.
load dir.'/sizes.gp'

if (rows > 0) {
  set terminal pngcairo noenhanced size 1300, (rows * 24 + 140) font 'DejaVu Sans,10'
  set output out.'/bench-vs-glib.png'
  set title "liblarkspin against GLib's own way: medians of one run, same-run ratios\n" . \
            "bar: measured (green: goal met, red: missed, grey: no goal); black tick: the goal"
  set logscale x
  set xrange [(low < 0.5 ? low / 1.5 : 0.33):(high > 2 ? high * 1.5 : 3)]
  set yrange [rows - 0.5:-0.5]
  set xtics ("0.1x" 0.1, "0.25x" 0.25, "0.5x" 0.5, "1x" 1, "2x" 2, "4x" 4, "10x" 10, "25x" 25, \
             "50x" 50)
  set xlabel 'how many times better the library does (time, rate or CPU, whichever the target names)'
  set grid xtics
  set key off
  set style fill solid 0.8 noborder
  set arrow 1 from 1, graph 0 to 1, graph 1 nohead lc rgb 'black' lw 1
  plot targets using (1):0:(lo($2)):(hi($2)):($0 - 0.38):($0 + 0.38):(colour($4)):ytic(1) \
         with boxxyerror lc rgb variable, \
       targets using 3:($0 - 0.45):(0):(0.9) with vectors nohead lw 2.5 lc rgb 'black', \
       targets using (hi($2) * 1.04):0:(sprintf('%.2fx', $2)) with labels left
  unset arrow 1
}

if (blocks > 0) {
  reset
  set terminal pngcairo noenhanced size 1200, 480 font 'DejaVu Sans,10'
  set output out.'/bench-scaling.png'
  set multiplot layout 1, 2 title \
    'Synchronous round trips, N callers on one source, library ÷ GLib (invoke_full + GMutex/GCond)'
  set logscale x 2
  set logscale y
  set xrange [0.8:80]
  set xtics (1, 4, 8, 16, 64)
  set xlabel 'callers'
  set grid
  set key top right
  set title 'calls per second (goal: at least 1x)'
  set ylabel 'library ÷ GLib'
  plot for [i = 0:blocks - 1] scaling index i using 1:2 with linespoints lw 2 pt 7 \
         title columnheader(1), \
       1 with lines dt 2 lc rgb 'black' title 'goal'
  set title 'CPU time per call (goal: at most 1.1x)'
  plot for [i = 0:blocks - 1] scaling index i using 1:3 with linespoints lw 2 pt 7 \
         title columnheader(1), \
       1.1 with lines dt 2 lc rgb 'black' title 'goal'
  unset multiplot
}
