#pragma once
// A small screen-like H.264 source for the transport tests: a scrolling pattern encoded by
// the system OpenH264 into Annex-B access units, an IDR first and then only when asked.

#include <wels/codec_api.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quelto::agent::rtc::interop {

class H264Source {
 public:
  H264Source(int width, int height, int fps) : width_(width), height_(height) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr) throw std::runtime_error("WelsCreateSVCEncoder");
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt params;
    encoder_->GetDefaultParams(&params);
    params.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params.iPicWidth = width;
    params.iPicHeight = height;
    params.iTargetBitrate = 2'000'000;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = static_cast<float>(fps);
    params.bEnableFrameSkip = false;
    params.uiIntraPeriod = 0;
    params.bEnableSceneChangeDetect = false;
    params.iSpatialLayerNum = 1;
    params.iTemporalLayerNum = 1;
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    auto& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = 2'000'000;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (encoder_->InitializeExt(&params) != 0) throw std::runtime_error("InitializeExt");
    y_.resize(static_cast<std::size_t>(width * height));
    uv_.assign(static_cast<std::size_t>(width * height / 4), 128);
  }

  ~H264Source() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  H264Source(const H264Source&) = delete;
  H264Source& operator=(const H264Source&) = delete;

  void force_idr() { encoder_->ForceIntraFrame(true); }

  // Frame `n`; empty when the encoder skipped it.
  std::vector<std::uint8_t> next(int n) {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        y_[static_cast<std::size_t>(y * width_ + x)] =
            static_cast<std::uint8_t>((((x + n * 4) / 32) % 2 ? 200 : 40) + (y / 16) % 7 * 5);
      }
    }
    SSourcePicture picture{};
    picture.iPicWidth = width_;
    picture.iPicHeight = height_;
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = width_;
    picture.iStride[1] = picture.iStride[2] = width_ / 2;
    picture.pData[0] = y_.data();
    picture.pData[1] = uv_.data();
    picture.pData[2] = uv_.data();
    picture.uiTimeStamp = n * 33;
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) throw std::runtime_error("EncodeFrame");
    std::vector<std::uint8_t> unit;
    if (info.eFrameType == videoFrameTypeSkip) return unit;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      int size = 0;
      for (int i = 0; i < layer.iNalCount; ++i) size += layer.pNalLengthInByte[i];
      unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return unit;
  }

 private:
  int width_;
  int height_;
  ISVCEncoder* encoder_ = nullptr;
  std::vector<std::uint8_t> y_;
  std::vector<std::uint8_t> uv_;
};

}  // namespace quelto::agent::rtc::interop
