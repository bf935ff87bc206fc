# gnuplot -e "dir='OUT'; output='FILE.png'" bench/batch.gp: the cost per element of a batch
# against its size, from OUT/batch-groups.dat (and OUT/batch-asis.dat when present).
set terminal pngcairo size 1200,480 font "sans,10"
set output output
set multiplot layout 1,2 title "Batches of getDeviceInfo: cost per element (lower is better)"
set logscale x
set xrange [0.7:150000]
set xlabel "elements per batch"
set grid
set key top right
groups = dir."/batch-groups.dat"
asis = dir."/batch-asis.dat"
have_asis = system("test -s ".asis." && echo 1 || echo 0") + 0

set title "instructions per element (callgrind), role groups present"
set ylabel "instructions"
set yrange [0:*]
set key bottom right
plot groups using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "library", \
     groups using 1:3 with linespoints lw 2 pt 5 lc rgb "#d62728" title "floor (by hand)", \
     groups using 1:4 with linespoints lw 1 pt 4 lc rgb "#7f7f7f" title "floor without lookups"

set title "wall time per element"
set ylabel "microseconds (log scale)"
set logscale y
set yrange [10:3000]
set key top right
if (have_asis) {
  plot groups using 1:5 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "library, role groups present", \
       groups using 1:6 with linespoints lw 2 pt 5 lc rgb "#d62728" title "floor, role groups present", \
       asis using 1:5 with linespoints lw 1 dt 2 pt 6 lc rgb "#1f77b4" title "library, as is", \
       asis using 1:6 with linespoints lw 1 dt 2 pt 4 lc rgb "#d62728" title "floor, as is"
} else {
  plot groups using 1:5 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "library", \
       groups using 1:6 with linespoints lw 2 pt 5 lc rgb "#d62728" title "floor"
}
unset multiplot
