"""Video quality: frames of two videos compared plane by plane (PSNR and SSIM as codec engineers report them).

``kivo.video.open(path, ...)`` reads ``.y4m``, raw ``.yuv`` (given its size and pixel format) and, with PyAV,
other containers, frame by frame, as planar NumPy arrays of the stored samples.

``kivo.video.compare(ref, dist, ...)`` compares two open videos frame by frame with ffmpeg's definitions of PSNR
and SSIM (see ``kivo.video._metrics``); ``kivo-video`` (``python -m kivo.video``) is the command.
"""

from ._metrics import Comparison, FrameRecord, Summary, compare
from ._readers import PIXEL_FORMATS, Y4M_COLOUR_SPACES, Video, VideoError, VideoFormat, open

__all__ = ["open", "compare", "Video", "VideoFormat", "VideoError", "Comparison", "FrameRecord", "Summary",
           "PIXEL_FORMATS", "Y4M_COLOUR_SPACES"]
