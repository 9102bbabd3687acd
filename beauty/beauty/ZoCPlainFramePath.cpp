/*
 * Turns two crop-and-rotate stages into one source rectangle with a transpose and two flips, then
 * makes the output picture from it on the CPU with libyuv. Geometry follows the output's corners
 * back through both stages and returns false when the result is not a plain rectangle. Its
 * geometry goes to Convert, which locks both pixel buffers and passes the luma and chroma planes
 * in turn to OrientedScale. The scratch vectors are members that grow and are reused from plane to
 * plane, so one object must not run two conversions at the same time.
 */
#include "beauty/beauty/ZoCPlainFramePath.h"

#include <algorithm>
#include <cmath>

#include "beauty/beauty/ZoCImage/ZoCCropFilter.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"

namespace zomirel {

namespace {

// Where a stage samples: input position (normalised to its size) =
// origin + u * along + v * down, for the output position (u, v), both
// normalised, first row at v = 0.
struct StageMap {
  // For an unturned left half the origin is (0, 0), along is (0.5, 0) and down is (0, 1). A
  // quarter turn puts along on y and down on x.
  double ox = 0, oy = 0;
  double ax = 0, ay = 0;
  double bx = 0, by = 0;
};

bool InUnitRange(double value) { return value >= 0 && value <= 1; }

// A crop stage as it draws: the four corners of the output sample the
// crop's corners that the mode's standard coordinates pick.
bool CropStageMap(ZoSize input, ZoRect crop, ZoCRotationMode mode, StageMap* map) {
  // Written as a negation so that NaN is refused along with zero and negative sizes, before the
  // divisions below.
  if (!(input.width > 0 && input.height > 0)) return false;
  const bool covers = crop.width >= input.width && crop.height >= input.height;
  const bool exceeds = crop.width > input.width || crop.height > input.height;
  if (covers && exceeds) return false;
  const float* standard = ZoCCropFilter::standardTextureCoordinates(mode);
  if (standard == nullptr) return false;
  double x0 = crop.x / input.width;
  double y0 = crop.y / input.height;
  double w = crop.width / input.width;
  double h = crop.height / input.height;
  if (crop.IsZero()) return false;
  // One value outside 0..1 drops the whole crop in favour of the full input: a crop 120 wide on an
  // input 100 wide, but shorter than it, gives w = 1.2 and ends as 0, 0, 1, 1.
  if (!InUnitRange(x0) || !InUnitRange(y0) || !InUnitRange(w) || !InUnitRange(h)) {
    x0 = 0;
    y0 = 0;
    w = 1;
    h = 1;
  }
  if (w == 0 || h == 0) return false;
  double corner[4][2];
  for (int i = 0; i < 4; ++i) {
    corner[i][0] = standard[2 * i] != 0 ? x0 + w : x0;
    corner[i][1] = standard[2 * i + 1] != 0 ? y0 + h : y0;
  }
  // Corners 0, 1 and 2 are the output's (0, 0), (1, 0) and (0, 1).
  map->ox = corner[0][0];
  map->oy = corner[0][1];
  map->ax = corner[1][0] - corner[0][0];
  map->ay = corner[1][1] - corner[0][1];
  map->bx = corner[2][0] - corner[0][0];
  map->by = corner[2][1] - corner[0][1];
  return true;
}

bool NearZero(double value) { return std::fabs(value) < 1e-9; }

// Round to a whole pixel when within rounding of one.
int Whole(double value) { return static_cast<int>(std::lround(value)); }

// Grows and does not shrink, so later planes of the same size allocate nothing. Growing may move
// the storage, so data() has to be read after this call.
void ReserveAtLeast(std::vector<uint8_t>* buffer, size_t size) {
  if (buffer->size() < size) buffer->resize(size);
}

}  // namespace

bool ZoCPlainFramePath::Geometry(ZoSize source, ZoRect crop, ZoCRotationMode inputMode, ZoRect region,
                                 ZoCRotationMode outputMode, ZoCPlainGeometry* geometry) {
  StageMap first;
  if (!CropStageMap(source, crop, inputMode, &first)) return false;
  // The first stage's picture: the crop, turned.
  const ZoSize cropped = ZoCRotationSwapsWidthAndHeight(inputMode) ? ZoSize{crop.height, crop.width}
                                                                   : ZoSize{crop.width, crop.height};
  StageMap second;
  if (!CropStageMap(cropped, region, outputMode, &second)) return false;
  // Output (u, v) -> first stage's output -> source, in source pixels.
  auto at = [&](double u, double v, double* x, double* y) {
    const double s = second.ox + u * second.ax + v * second.bx;
    const double t = second.oy + u * second.ay + v * second.by;
    *x = (first.ox + s * first.ax + t * first.bx) * source.width;
    *y = (first.oy + s * first.ay + t * first.by) * source.height;
  };
  // Both maps are linear, so three corners fix the fourth. With a 1280 x 720 source, a full
  // unturned crop and region (320, 0, 640, 720), second.ox is 0.25 and second.ax 0.5, so x runs
  // from 320 to 960 and the rectangle is 640 wide.
  double x00 = 0, y00 = 0, x10 = 0, y10 = 0, x01 = 0, y01 = 0;
  at(0, 0, &x00, &y00);
  at(1, 0, &x10, &y10);
  at(0, 1, &x01, &y01);
  const double ax = x10 - x00;
  const double ay = y10 - y00;
  const double bx = x01 - x00;
  const double by = y01 - y00;
  ZoCPlainGeometry made;
  if (NearZero(ay) && NearZero(bx) && !NearZero(ax) && !NearZero(by)) {
    made.transpose = false;
    made.flipX = ax < 0;
    made.flipY = by < 0;
  } else if (NearZero(ax) && NearZero(by) && !NearZero(ay) && !NearZero(bx)) {
    // Moving right in the output moves along source y here, so the sign of ay decides flipX. The
    // flips are in output axes, which is why OrientedScale applies them after the transpose.
    made.transpose = true;
    made.flipX = ay < 0;
    made.flipY = bx < 0;
  } else {
    return false;
  }
  // With a flip the output's first corner may be the right or bottom one, so the extremes of the
  // four corners are taken.
  const double left = std::min({x00, x10, x01, x10 + bx});
  const double right = std::max({x00, x10, x01, x10 + bx});
  const double top = std::min({y00, y10, y01, y10 + by});
  const double bottom = std::max({y00, y10, y01, y10 + by});
  made.x = Whole(left);
  made.y = Whole(top);
  // The edges are rounded and then subtracted: 10.4 to 20.6 gives 10 to 21, 11 wide, where
  // rounding the length 10.2 would lose the last pixel.
  made.width = Whole(right) - made.x;
  made.height = Whole(bottom) - made.y;
  if (made.width <= 0 || made.height <= 0) return false;
  *geometry = made;
  return true;
}

// Scales first, then transposes, then flips. src must not point into scaled_ or turned_, which are
// overwritten on the way.
void ZoCPlainFramePath::OrientedScale(const uint8_t* src, int src_stride, int width, int height, uint8_t* dst,
                                      int dst_stride, int dst_width, int dst_height,
                                      const ZoCPlainGeometry& geometry) {
  // The scaled picture still lies along the source's axes.
  const int scaled_width = geometry.transpose ? dst_height : dst_width;
  const int scaled_height = geometry.transpose ? dst_width : dst_height;
  if (!geometry.transpose && !geometry.flipX && !geometry.flipY) {
    libyuv::ScalePlane(src, src_stride, width, height, dst, dst_stride, dst_width, dst_height,
                       libyuv::kFilterBilinear);
    return;
  }
  ReserveAtLeast(&scaled_, static_cast<size_t>(scaled_width) * static_cast<size_t>(scaled_height));
  libyuv::ScalePlane(src, src_stride, width, height, scaled_.data(), scaled_width, scaled_width, scaled_height,
                     libyuv::kFilterBilinear);
  const uint8_t* picture = scaled_.data();
  int picture_stride = scaled_width;
  if (geometry.transpose) {
    ReserveAtLeast(&turned_, static_cast<size_t>(dst_width) * static_cast<size_t>(dst_height));
    libyuv::TransposePlane(scaled_.data(), scaled_width, turned_.data(), dst_width, scaled_width, scaled_height);
    picture = turned_.data();
    picture_stride = dst_width;
  }
  // A negative height reads the source bottom row first.
  const int rows = geometry.flipY ? -dst_height : dst_height;
  if (geometry.flipX) {
    libyuv::MirrorPlane(picture, picture_stride, dst, dst_stride, dst_width, rows);
  } else {
    libyuv::CopyPlane(picture, picture_stride, dst, dst_stride, dst_width, rows);
  }
}

bool ZoCPlainFramePath::Convert(platform::PixelBuffer* input, const ZoCPlainGeometry& geometry,
                                platform::PixelBuffer* output) {
  if (input == nullptr || output == nullptr) return false;
  const size_t in_planes = input->PlaneCount();
  const size_t out_planes = output->PlaneCount();
  if ((in_planes != 2 && in_planes != 3) || (out_planes != 2 && out_planes != 3)) return false;
  // Checked before pointers are formed, since the luma address is offset by this rectangle and
  // libyuv does no bounds check.
  if (geometry.x < 0 || geometry.y < 0 || geometry.width <= 0 || geometry.height <= 0 ||
      geometry.x + geometry.width > input->width() || geometry.y + geometry.height > input->height()) {
    return false;
  }
  const int out_w = output->width();
  const int out_h = output->height();
  if (out_w <= 0 || out_h <= 0) return false;
  if (input->Lock(platform::kPixelBufferLock_ReadOnly) != platform::kMediaSuccess) return false;
  // A failed second lock must release the first, or the input would stay locked.
  if (output->Lock(0) != platform::kMediaSuccess) {
    input->Unlock(platform::kPixelBufferLock_ReadOnly);
    return false;
  }
  // Luma from the exact rectangle.
  const int y_stride = static_cast<int>(input->BytesPerRowOfPlane(0));
  const uint8_t* y_at = input->BaseAddressOfPlane(0) + static_cast<size_t>(geometry.y) * y_stride + geometry.x;
  OrientedScale(y_at, y_stride, geometry.width, geometry.height, output->BaseAddressOfPlane(0),
                static_cast<int>(output->BytesPerRowOfPlane(0)), out_w, out_h, geometry);

  // Chroma from the chroma samples that cover it.
  const int cx = geometry.x / 2;
  const int cy = geometry.y / 2;
  const int chroma_w = static_cast<int>(input->WidthOfPlane(1));
  const int chroma_h = static_cast<int>(input->HeightOfPlane(1));
  // The start rounds down and the end up: x = 3 and width 4 cover luma 3 to 6, so cx = 1, the end
  // is 4 and three chroma samples are read. The cap stops the round-up from passing the plane's
  // last column.
  const int cw = std::min((geometry.x + geometry.width + 1) / 2, chroma_w) - cx;
  const int ch = std::min((geometry.y + geometry.height + 1) / 2, chroma_h) - cy;
  const int out_cw = static_cast<int>(output->WidthOfPlane(1));
  const int out_ch = static_cast<int>(output->HeightOfPlane(1));
  if (cw > 0 && ch > 0 && out_cw > 0 && out_ch > 0) {
    const uint8_t* u_at = nullptr;
    const uint8_t* v_at = nullptr;
    int u_stride = 0;
    int v_stride = 0;
    if (in_planes == 2) {
      // Interleaved U and V are split first, because scaling, transposing or mirroring the bytes
      // as one plane would mix the two.
      ReserveAtLeast(&u_, static_cast<size_t>(cw) * ch);
      ReserveAtLeast(&v_, static_cast<size_t>(cw) * ch);
      const int uv_stride = static_cast<int>(input->BytesPerRowOfPlane(1));
      libyuv::SplitUVPlane(input->BaseAddressOfPlane(1) + static_cast<size_t>(cy) * uv_stride + 2 * cx, uv_stride,
                           u_.data(), cw, v_.data(), cw, cw, ch);
      u_at = u_.data();
      v_at = v_.data();
      u_stride = cw;
      v_stride = cw;
    } else {
      u_stride = static_cast<int>(input->BytesPerRowOfPlane(1));
      v_stride = static_cast<int>(input->BytesPerRowOfPlane(2));
      u_at = input->BaseAddressOfPlane(1) + static_cast<size_t>(cy) * u_stride + cx;
      v_at = input->BaseAddressOfPlane(2) + static_cast<size_t>(cy) * v_stride + cx;
    }
    if (out_planes == 3) {
      OrientedScale(u_at, u_stride, cw, ch, output->BaseAddressOfPlane(1),
                    static_cast<int>(output->BytesPerRowOfPlane(1)), out_cw, out_ch, geometry);
      OrientedScale(v_at, v_stride, cw, ch, output->BaseAddressOfPlane(2),
                    static_cast<int>(output->BytesPerRowOfPlane(2)), out_cw, out_ch, geometry);
    } else {
      // Separate from u_ and v_, which may be the source of the scaling here.
      ReserveAtLeast(&out_u_, static_cast<size_t>(out_cw) * out_ch);
      ReserveAtLeast(&out_v_, static_cast<size_t>(out_cw) * out_ch);
      OrientedScale(u_at, u_stride, cw, ch, out_u_.data(), out_cw, out_cw, out_ch, geometry);
      OrientedScale(v_at, v_stride, cw, ch, out_v_.data(), out_cw, out_cw, out_ch, geometry);
      libyuv::MergeUVPlane(out_u_.data(), out_cw, out_v_.data(), out_cw, output->BaseAddressOfPlane(1),
                           static_cast<int>(output->BytesPerRowOfPlane(1)), out_cw, out_ch);
    }
  }
  output->Unlock(0);
  input->Unlock(platform::kPixelBufferLock_ReadOnly);
  return true;
}

}  // namespace zomirel
