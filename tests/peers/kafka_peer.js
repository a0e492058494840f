// A Kafka client independent of librdkafka: kafkajs as a producer or a group consumer.
//
//   node kafka_peer.js produce <brokers> <topic> <count> <partitions>
//     Sends {key: "k<i>", value: "kafkajs <i> ünï", headers: {"trace-id": "t<i>"}} to partition
//     i % partitions, acknowledged by every replica; prints "DONE <count>".
//   node kafka_peer.js consume <brokers> <topic> <count>
//     Reads the topic from its beginning in the group "kafkajs-peer" until <count> records came,
//     printing one line of JSON {partition, key, value, headers} per record (key null when the
//     record has none), then "DONE <count>"; gives up after 60 s.
'use strict';

const {Kafka, logLevel} = require('kafkajs');

const [command, brokers, topic, countArg, partitionsArg] = process.argv.slice(2);
const count = Number(countArg);
const kafka = new Kafka({
  clientId: 'kafkajs-peer',
  brokers: brokers.split(','),
  logLevel: logLevel.ERROR,
  logCreator: () => ({log}) => console.error(log.message),
  retry: {retries: 10, initialRetryTime: 100},
});

async function produce() {
  const producer = kafka.producer({allowAutoTopicCreation: false});
  await producer.connect();
  const partitions = Number(partitionsArg);
  const messages = [];
  for (let i = 0; i < count; i++) {
    messages.push({key: `k${i}`, value: `kafkajs ${i} ünï`, headers: {'trace-id': `t${i}`},
                   partition: i % partitions});
  }
  await producer.send({topic, messages, acks: -1});
  await producer.disconnect();
  console.log('DONE ' + count);
}

async function consume() {
  const consumer = kafka.consumer({groupId: 'kafkajs-peer', sessionTimeout: 10000,
                                   rebalanceTimeout: 10000, heartbeatInterval: 1000});
  await consumer.connect();
  await consumer.subscribe({topic, fromBeginning: true});
  let got = 0;
  const timer = setTimeout(() => {
    console.log(`TIMEOUT ${got}`);
    process.exit(1);
  }, 60000);
  await new Promise((resolve) => {
    consumer.run({
      eachMessage: async ({partition, message}) => {
        const headers = {};
        for (const [k, v] of Object.entries(message.headers || {})) headers[k] = v.toString();
        console.log(JSON.stringify({
          partition, key: message.key === null ? null : message.key.toString(),
          value: message.value.toString(), headers,
        }));
        if (++got === count) resolve();
      },
    });
  });
  clearTimeout(timer);
  await consumer.disconnect();
  console.log('DONE ' + got);
}

(command === 'produce' ? produce() : consume())
    .then(() => process.exit(0))
    .catch((e) => { console.log('ERROR ' + e.message); process.exit(1); });
