#!/usr/bin/env bash
# Sweeps a scene over display sizes: renders it at each size with the main
# job's pipeline (scripts/render.sh: detection, render, merge; one frame),
# records each phase's seconds and the final view file's bytes, and measures
# what a viewer sees against ground truth. For the zone of view's centre, its
# eight corners and random positions, both eyes, quorvel_host renders the
# scene through a plain pinhole camera (the scene without its Quorvel
# settings) and quorvel_view renders the same eye from the final view file;
# PSNR and SSIM are taken twice:
#   native  a 90-degree view of one cube face of the file (display height / 2
#           pixels: 104 x 104 for 312 x 208), so the table shows what the
#           pipeline loses, not what a coarser file cannot hold;
#   fixed   a 512 x 512, 90-degree view (--view-size, --fov): what a viewer
#           sees on a headset-sized picture.
# Writes into the output folder summary.txt (the tables), summary.csv (one
# row per size, view and position class), views.csv (every view, with
# quorvel_view's --stages: the share of pixels no sample reached, and the
# reference's PSNR through the colour code alone and at the file's angular
# resolution alone), the plot quality.png (PSNR and seconds against display
# size), and per size the renders (SIZE/render/) and pictures side by side
# (SIZE/pictures/: reference | view | difference x4).
#
#   bash scripts/quality.sh [OPTIONS] [SCENE.json]
#
# SCENE.json defaults to examples/demo/demo.json. Options:
#   --sizes WxH[,WxH...]  display sizes, three cube faces by two, so the width
#                         is 3/2 of an even height (default: the scene's own)
#   --out FOLDER          output folder (default: ./quorvel-quality)
#   --frame N             the one frame rendered and measured (default: the
#                         scene's first)
#   --random N            random positions in the zone of view (default: 2)
#   --seed N              seed of the random positions (default: 17)
#   --view-size N         square picture of the fixed table (default: 512)
#   --fov DEG             horizontal field of view of the fixed table (default: 90)
#   --supersample N       quorvel_view's N x N samples per pixel (default: 2)
#   --blend F             quorvel_view's --blend (default: quorvel_view's own)
#   --threads N           threads of every render (default: the scene's for the
#                         Quorvel phases, all cores for the pictures)
#   --reuse               keep a size's final view file and seconds from an
#                         earlier run into the same folder instead of rendering
#   --no-plot             skip the plot (no python3-matplotlib needed)
#   -h, --help            this text
#   QUORVEL_RELEASE_DIR   build directory (default: build-release)
set -euo pipefail

usage() { sed -n '2,44s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
fail() { echo "error: $*" >&2; exit 1; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_RELEASE_DIR:-"$root/build-release"}
scene="" sizes="" out="$PWD/quorvel-quality" frame="" random=2 seed=17
view_size=512 fov=90 supersample=2 threads="" reuse=0 plot=1 blend=()

need_value() { [ $# -ge 2 ] && [ -n "$2" ] || fail "$1 needs a value (see --help)"; }
is_count() { [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -ge "$3" ] || fail "$1 \"$2\": expected a whole number from $3"; }
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --sizes) need_value "$@"; sizes=$2; shift 2 ;;
    --out) need_value "$@"; out=$2; shift 2 ;;
    --frame) need_value "$@"; is_count --frame "$2" 0; frame=$2; shift 2 ;;
    --random) need_value "$@"; is_count --random "$2" 0; random=$2; shift 2 ;;
    --seed) need_value "$@"; is_count --seed "$2" 0; seed=$2; shift 2 ;;
    --view-size) need_value "$@"; is_count --view-size "$2" 1; view_size=$2; shift 2 ;;
    --fov) need_value "$@"
      [[ $2 =~ ^[0-9]+([.][0-9]+)?$ ]] && awk -v f="$2" 'BEGIN { exit !(f > 0 && f < 180) }' ||
        fail "--fov \"$2\": expected degrees between 0 and 180"
      fov=$2; shift 2 ;;
    --supersample) need_value "$@"; is_count --supersample "$2" 1; supersample=$2; shift 2 ;;
    --blend) need_value "$@"
      [[ $2 =~ ^[0-9]+([.][0-9]+)?$ ]] || fail "--blend \"$2\": expected a number"
      blend=(--blend "$2"); shift 2 ;;
    --threads) need_value "$@"; is_count --threads "$2" 1; threads=$2; shift 2 ;;
    --reuse) reuse=1; shift ;;
    --no-plot) plot=0; shift ;;
    -*) fail "unknown option \"$1\" (see --help)" ;;
    *) [ -z "$scene" ] || fail "more than one scene: \"$scene\" and \"$1\""; scene=$1; shift ;;
  esac
done
scene=${scene:-"$root/examples/demo/demo.json"}
[ -f "$scene" ] || fail "no scene file \"$scene\""
case $scene in
  *.json) ;;
  *) fail "\"$scene\": quality.sh takes a JSON scene (the reference pictures need one without its Quorvel settings)" ;;
esac
scene=$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")
name=$(basename "$scene" .json)
# Debian's python3, whose modules apt installs, before any other on the PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || fail "python3 is needed (apt-get install python3)"

# The scene's own size and first frame, and a check that it can be swept:
# every file it names must exist, as the renders run far from it.
scene_facts() {
  "$python" - "$scene" <<'PY'
import json, os, sys
path = sys.argv[1]
try:
    with open(path) as f:
        plugins = json.load(f)["plugins"]
except (OSError, ValueError, KeyError, TypeError) as e:
    sys.exit(f"error: {path}: not a scene file (a JSON object with a \"plugins\" list): {e}")
def first(kind):
    return next((p.get("params", {}) for p in plugins if p.get("type") == kind), None)
if first("SettingsQuorvel") is None:
    sys.exit(f"error: {path}: no SettingsQuorvel instance: not a scene for the zone of view")
if first("RenderView") is None:
    sys.exit(f"error: {path}: no RenderView instance: the reference pictures need the scene's camera")
output = first("SettingsOutput") or {}
base = os.path.dirname(path)
for p in plugins:
    f = p.get("params", {}).get("file")
    if isinstance(f, str) and not os.path.isfile(os.path.join(base, f)):
        hint = " (install the Debian package that ships it; the gallery's come from assimp-testmodels and flightgear-data-models)" if f.startswith("/usr/share/") else ""
        sys.exit(f"error: {path}: {p.get('name', p.get('type'))}: no file \"{f}\"{hint}")
print(f"{output.get('img_width', 640)}x{output.get('img_height', 480)} {output.get('frame_start', 0)}")
PY
}
facts=$(scene_facts) || exit 1
read -r own_size first_frame <<<"$facts"
sizes=${sizes:-$own_size}
frame=${frame:-$first_frame}
IFS=',' read -r -a size_list <<<"$sizes"
[ ${#size_list[@]} -gt 0 ] || fail "--sizes is empty"
for s in "${size_list[@]}"; do
  [[ $s =~ ^([0-9]+)x([0-9]+)$ ]] || fail "--sizes: \"$s\" is not WIDTHxHEIGHT (e.g. 312x208)"
  w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]}
  # The file holds three square cube faces by two.
  [ "$h" -ge 2 ] && [ $((h % 2)) -eq 0 ] && [ $((w * 2)) -eq $((h * 3)) ] ||
    fail "--sizes: \"$s\": a display is three square cube faces by two: the width must be 3/2 of an even height (e.g. 312x208, 624x416)"
done
if [ $plot -eq 1 ] && ! "$python" -c 'import matplotlib' 2>/dev/null; then
  echo "Installing python3-matplotlib for the plot"
  if [ "$(id -u)" -eq 0 ]; then sudo_cmd=(); else sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq python3-matplotlib >/dev/null ||
    fail "cannot install python3-matplotlib: install it, or run with --no-plot"
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
log="$out/quality.log"
: >"$log"
host="$build_dir/platform/vray/host/quorvel_host"
view="$build_dir/quorvel_utilities/quorvel_view_utility/quorvel_view"
echo "==> Building quorvel_host and quorvel_view in Release ($build_dir)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCH=OFF >>"$log"
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target quorvel_host quorvel_view >>"$log" ||
  fail "the build failed: see $log"
host_threads=(--threads "${threads:-$(nproc 2>/dev/null || echo 2)}")
view_threads=()
[ -z "$threads" ] || view_threads=(--threads "$threads")

# The scene as rendered: one frame at a display size, its file names made
# absolute as the copy lives elsewhere; with "plain" also without the Quorvel
# settings, so that the host renders a picture through the scene's camera.
scene_copy() { # SIZE TARGET [plain]
  "$python" - "$scene" "$1" "$frame" "$2" "${3:-}" <<'PY'
import json, os, sys
source, size, frame, target, plain = sys.argv[1:]
with open(source) as f:
    scene = json.load(f)
base = os.path.dirname(source)
if plain:
    scene["plugins"] = [p for p in scene["plugins"] if p.get("type") != "SettingsQuorvel"]
if not any(p.get("type") == "SettingsOutput" for p in scene["plugins"]):
    scene["plugins"].insert(0, {"type": "SettingsOutput", "name": "output", "params": {}})
for p in scene["plugins"]:
    params = p.setdefault("params", {})
    if isinstance(params.get("file"), str):
        params["file"] = os.path.join(base, params["file"])
    if p["type"] == "SettingsOutput":
        width, height = size.split("x")
        params.update(img_width=int(width), img_height=int(height), frame_start=int(frame), frame_end=int(frame))
with open(target, "w") as f:
    json.dump(scene, f, indent=1)
PY
}

# Positions in the zone's frame, each axis from -1 to 1: the centre, the
# eight corners, then seeded random ones.
positions_list() {
  "$python" - "$random" "$seed" <<'PY'
import itertools, random, sys
count, seed = int(sys.argv[1]), int(sys.argv[2])
print("centre centre 0,0,0")
for x, y, z in itertools.product((-1, 1), repeat=3):
    print(f"corner corner{x:+d}{y:+d}{z:+d} {x},{y},{z}")
draw = random.Random(seed)
for i in range(count):
    print("random random%d %s" % (i + 1, ",".join("%.3f" % draw.uniform(-1, 1) for _ in range(3))))
PY
}
mapfile -t positions < <(positions_list)

# Renders the reference picture of one eye unless an earlier size already
# did: the eye's transform and the picture size name it.
reference() { # TRANSFORM SIZE FOV -> prints the picture's path
  local key file
  key=$(printf '%s %s %s %s' "$1" "$2" "$3" "$frame" | md5sum | cut -c1-12)
  file="$out/references/$2_$key.png"
  if [ ! -f "$file" ]; then
    mkdir -p "$out/references"
    if ! "$host" --quiet "${host_threads[@]}" --set "$camera.transform=$1" --set "$camera.fov=$3" \
      --set "SettingsOutput.img_width=${2%x*}" --set "SettingsOutput.img_height=${2#*x}" \
      --set "SettingsOutput.img_file_needFrameNumber=false" \
      --set "SettingsOutput.img_dir=\"$out/references\"" --set "SettingsOutput.img_file=\"$(basename "$file")\"" \
      "$out/plain.json" >>"$log" 2>&1; then
      fail "quorvel_host could not render the reference picture $file: see $log"
    fi
  fi
  echo "$file"
}

scene_copy "${size_list[0]}" "$out/plain.json" plain
camera=$("$python" -c 'import json,sys; print(next(p["name"] for p in json.load(open(sys.argv[1]))["plugins"] if p["type"] == "RenderView"))' "$out/plain.json")

csv="$out/views.csv"
echo "size,face,table,class,position,x,y,z,eye,psnr_db,ssim,uncovered_pct,colour_code_db,resolution_db" >"$csv"
timings="$out/timings.csv"
echo "size,face,bytes,detect_s,render_s,merge_s,measure_s" >"$timings"
start=$SECONDS
for size in "${size_list[@]}"; do
  dir="$out/$size"
  final="$dir/render/${name}_$(printf '%04d' "$frame").qvl"
  mkdir -p "$dir/pictures"
  if [ $reuse -eq 1 ] && [ -f "$final" ] && [ -f "$dir/seconds.txt" ]; then
    echo "==> $size: keeping $final"
  else
    echo "==> $size: rendering frame $frame (scripts/render.sh, log: $dir/render.log)"
    rm -f "$dir/seconds.txt"
    mkdir -p "$dir/scene"
    scene_copy "$size" "$dir/scene/$name.json"
    # Each line stamped as it arrives, so the steps render.sh announces
    # give the phases' wall seconds (process start and scene load included).
    env ${threads:+QUORVEL_THREADS="$threads"} bash "$root/scripts/render.sh" "$dir/scene/$name.json" "$dir/render" 2>&1 |
      while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$dir/render.log" ||
      fail "scripts/render.sh failed at $size: see $dir/render.log"
    [ -f "$final" ] || fail "scripts/render.sh wrote no $final: see $dir/render.log"
    "$python" - "$dir/render.log" >"$dir/seconds.txt" <<'PY'
import sys
marks = {}
for line in open(sys.argv[1], errors="replace"):
    stamp, _, text = line.rstrip("\n").partition(" ")
    for key, start in (("detect", "==> [3/5]"), ("render", "==> [4/5]"), ("merge", "==> [5/5]"), ("end", "Per frame and phase")):
        if text.startswith(start):
            marks[key] = float(stamp)
if len(marks) < 4:
    sys.exit(f"error: {sys.argv[1]}: the phases of scripts/render.sh are not all there")
print("%.1f %.1f %.1f" % (marks["render"] - marks["detect"], marks["merge"] - marks["render"], marks["end"] - marks["merge"]))
PY
  fi
  read -r detect_s render_s merge_s <"$dir/seconds.txt"
  bytes=$(stat -c %s "$final")
  info=$("$view" "$final" --info) || fail "quorvel_view cannot read $final"
  display=$(sed -n 's/^display \([0-9]*x[0-9]*\), cube map.*/\1/p' <<<"$info")
  [ -n "$display" ] || fail "$final: not a cube-map display: $(sed -n 's/^display //p' <<<"$info")"
  # A cube face spans half the display's height, 90 degrees.
  face=$((${display#*x} / 2))


  echo "==> $size: display $display, $bytes bytes; detection ${detect_s} s, render ${render_s} s, merge ${merge_s} s; measuring ${#positions[@]} positions x 2 eyes"
  measure_start=$SECONDS
  for entry in "${positions[@]}"; do
    read -r class position where <<<"$entry"
    for eye in left right; do
      transform=$("$view" "$final" --position "$where" --eye "$eye" --host-camera) ||
        fail "quorvel_view cannot place the $eye eye at $where in $final"
      for table in native fixed; do
        if [ $table = native ]; then pixels="${face}x${face}" degrees=90; else pixels="${view_size}x${view_size}" degrees=$fov; fi
        ref=$(reference "$transform" "$pixels" "$degrees")
        picture="$dir/pictures/${table}_${position}_${eye}"
        result=$("$view" "$final" --position "$where" --eye "$eye" --fov "$degrees" --size "$pixels" \
          --supersample "$supersample" "${blend[@]}" "${view_threads[@]}" -o "$picture.view.png" --compare "$ref" \
          --side-by-side "$picture.png" --stages) || fail "quorvel_view failed on $final ($table, $position, $eye)"
        read -r _ psnr _ _ ssim <<<"$result"
        uncovered=$(sed -n 's/^uncovered \([^ ]*\) %$/\1/p' <<<"$result")
        code=$(sed -n 's/^colour code alone: PSNR \([^ ]*\) dB$/\1/p' <<<"$result")
        coarse=$(sed -n 's/^display resolution alone.*: PSNR \([^ ]*\) dB$/\1/p' <<<"$result")
        echo "$size,$face,$table,$class,$position,$where,$eye,$psnr,$ssim,$uncovered,$code,$coarse" >>"$csv"
        rm -f "$picture.view.png"
      done
    done
  done
  echo "$size,$face,$bytes,$detect_s,$render_s,$merge_s,$((SECONDS - measure_start))" >>"$timings"
done

# Tables per size: the phases, then PSNR and SSIM per view and position class.
"$python" - "$out" "$name" "$frame" "$view_size" "$fov" "$plot" <<'PY'
import csv, os, sys
from collections import defaultdict
out, scene, frame, view_size, fov, plot = sys.argv[1:]
timings = list(csv.DictReader(open(os.path.join(out, "timings.csv"))))
views = list(csv.DictReader(open(os.path.join(out, "views.csv"))))
groups = defaultdict(list)
for v in views:
    groups[(v["size"], v["table"], v["class"])].append(v)
    groups[(v["size"], v["table"], "all")].append(v)
tables = {"native": "native (one cube face, 90 deg)", "fixed": f"fixed ({view_size} x {view_size}, {fov} deg)"}
rows = []
for t in timings:
    for table in ("native", "fixed"):
        for cls in ("centre", "corner", "random", "all"):
            g = groups.get((t["size"], table, cls))
            if not g:
                continue
            psnr = [float(v["psnr_db"]) for v in g]
            ssim = [float(v["ssim"]) for v in g]
            rows.append({"size": t["size"], "face": t["face"], "table": table, "class": cls, "views": len(g),
                         "psnr_mean": "%.2f" % (sum(psnr) / len(psnr)), "psnr_worst": "%.2f" % min(psnr),
                         "ssim_mean": "%.4f" % (sum(ssim) / len(ssim)), "ssim_worst": "%.4f" % min(ssim),
                         "bytes": t["bytes"], "detect_s": t["detect_s"], "render_s": t["render_s"],
                         "merge_s": t["merge_s"]})
with open(os.path.join(out, "summary.csv"), "w", newline="") as f:
    w = csv.DictWriter(f, fieldnames=list(rows[0]))
    w.writeheader()
    w.writerows(rows)
lines = [f"Scene {scene}, frame {frame}; views of both eyes, PSNR in dB (mean / worst), SSIM (mean / worst)", "",
         "%-10s %5s %12s %9s %9s %8s %10s" % ("display", "face", "file bytes", "detect s", "render s", "merge s",
                                              "measure s")]
for t in timings:
    lines.append("%-10s %5s %12s %9s %9s %8s %10s" % (t["size"], t["face"], t["bytes"], t["detect_s"], t["render_s"],
                                                     t["merge_s"], t["measure_s"]))
for table in ("native", "fixed"):
    lines += ["", tables[table] + ":",
              "%-10s %-7s %5s %10s %10s %10s %10s" % ("display", "class", "views", "PSNR mean", "PSNR worst",
                                                       "SSIM mean", "SSIM worst")]
    lines += ["%-10s %-7s %5s %10s %10s %10s %10s" % (r["size"], r["class"], r["views"], r["psnr_mean"],
                                                       r["psnr_worst"], r["ssim_mean"], r["ssim_worst"])
              for r in rows if r["table"] == table]
text = "\n".join(lines) + "\n"
open(os.path.join(out, "summary.txt"), "w").write(text)
print(text)

if plot == "1":
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    widths = [int(t["size"].split("x")[0]) for t in timings]
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    styles = {"centre": "o-", "corner": "s--", "random": "^:"}
    for table, colour in (("native", "tab:blue"), ("fixed", "tab:orange")):
        for cls, style in styles.items():
            pick = [r for r in rows if r["table"] == table and r["class"] == cls]
            if pick:
                left.plot([int(r["size"].split("x")[0]) for r in pick], [float(r["psnr_mean"]) for r in pick], style,
                          color=colour, label=f"{table}, {cls}")
    left.set_title("PSNR of the view against the reference (mean)")
    left.set_ylabel("PSNR (dB)")
    for name, key in (("detection", "detect_s"), ("render", "render_s"), ("merge", "merge_s")):
        right.plot(widths, [float(t[key]) for t in timings], "o-", label=name)
    right.set_title("Seconds per phase (one frame)")
    right.set_ylabel("wall seconds")
    right.set_yscale("log")
    for axis in (left, right):
        axis.set_xscale("log", base=2)
        axis.set_xticks(widths, [t["size"] for t in timings])
        axis.minorticks_off()
        axis.set_xlabel("display size")
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize=8)
    fig.suptitle(f"{scene}: native = one cube face (display height / 2 px, 90 deg); "
                 f"fixed = {view_size} x {view_size}, {fov} deg", fontsize=10)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "quality.png"), dpi=100)
PY
echo "Done in $((SECONDS - start)) s. Tables: $out/summary.txt, $out/summary.csv, $out/views.csv; plot: $out/quality.png"
echo "Pictures (reference | view | difference x4): $out/<size>/pictures/<native|fixed>_<position>_<eye>.png"
