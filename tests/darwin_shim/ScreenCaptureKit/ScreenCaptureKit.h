// The ScreenCaptureKit names platform/macos/ uses, each with the macOS version that
// introduced it. developer.apple.com/documentation/screencapturekit/: scshareablecontent,
// scshareablecontent/getwithcompletionhandler(_:), scdisplay/displayid, sccontentfilter/
// init(display:excludingapplications:exceptingwindows:), scstreamconfiguration and its
// properties, scstream/init(filter:configuration:delegate:), scstream/addstreamoutput(_:type:
// samplehandlerqueue:), scstream/startcapture(completionhandler:), scstreamoutput,
// scstreamdelegate/stream(_:didstopwitherror:), scstreamoutputtype, scstreamerrordomain
#pragma once

#include "../CoreGraphics/CoreGraphics.h"
#include "../CoreMedia/CoreMedia.h"
#include "../Foundation/Foundation.h"
#include "../dispatch/dispatch.h"

#pragma clang assume_nonnull begin

extern NSErrorDomain const SCStreamErrorDomain SHIM_MACOS(12.3);

typedef enum SCStreamOutputType : NSInteger {
  SCStreamOutputTypeScreen,
  SCStreamOutputTypeAudio SHIM_MACOS(13.0),
// The macOS 15 SDK's (Xcode 16): Xcode 15's SDK 14.x has no such name.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 150000
  SCStreamOutputTypeMicrophone SHIM_MACOS(15.0),
#endif
} SCStreamOutputType SHIM_MACOS(12.3);

SHIM_MACOS(12.3)
@interface SCRunningApplication : NSObject
@end

SHIM_MACOS(12.3)
@interface SCWindow : NSObject
@end

SHIM_MACOS(12.3)
@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@end

SHIM_MACOS(12.3)
@interface SCShareableContent : NSObject
+ (void)getShareableContentWithCompletionHandler:
    (void (^)(SCShareableContent* _Nullable shareableContent, NSError* _Nullable error))completionHandler;
@property(readonly) NSArray<SCDisplay*>* displays;
@end

SHIM_MACOS(12.3)
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display
          excludingApplications:(NSArray<SCRunningApplication*>*)applications
               exceptingWindows:(NSArray<SCWindow*>*)exceptingWindows;
@end

SHIM_MACOS(12.3)
@interface SCStreamConfiguration : NSObject
@property(assign) size_t width;
@property(assign) size_t height;
@property(assign) CMTime minimumFrameInterval;
@property(assign) NSInteger queueDepth;
@property(assign) BOOL capturesAudio SHIM_MACOS(13.0);
@property(assign) NSInteger sampleRate SHIM_MACOS(13.0);
@property(assign) NSInteger channelCount SHIM_MACOS(13.0);
@property(assign) BOOL excludesCurrentProcessAudio SHIM_MACOS(13.0);
@end

@class SCStream;

SHIM_MACOS(12.3)
@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type;
@end

SHIM_MACOS(12.3)
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

SHIM_MACOS(12.3)
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(nullable id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(nullable dispatch_queue_t)sampleHandlerQueue
                  error:(NSError* _Nullable* _Nullable)error;
- (void)startCaptureWithCompletionHandler:(void (^_Nullable)(NSError* _Nullable error))completionHandler;
@end

#pragma clang assume_nonnull end
