# Reads board-sim --verbose lines ("board-sim: request 1, 3 body bytes, at
# 812.345 ms") and prints the requests of the code given as -v code=N:
#   sends N first F last L span S min-gap A max-gap B mean-gap M (ms)
/board-sim: request / {
  c = $3; sub(",", "", c)
  if (c != code) next
  t = $(NF - 1)
  if (n > 0) {
    gap = t - last
    if (n == 1 || gap < min) min = gap
    if (n == 1 || gap > max) max = gap
    sum += gap
  } else first = t
  last = t
  n++
}
END {
  if (n < 2) { printf "sends %d\n", n; exit }
  printf "sends %d first %.1f last %.1f span %.1f min-gap %.1f max-gap %.1f mean-gap %.1f\n",
    n, first, last, last - first, min, max, sum / (n - 1)
}
